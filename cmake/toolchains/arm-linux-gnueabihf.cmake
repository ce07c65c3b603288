# Cross-builds kelod for 32-bit ARMv7 with hardware floating point (armhf) routers with Debian's
# g++-arm-linux-gnueabihf: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-gnueabihf.cmake
# (scripts/cross-build.sh installs what it needs and runs the unit tests).
set(CMAKE_SYSTEM_PROCESSOR arm)
set(KELOD_CROSS_TRIPLE arm-linux-gnueabihf)
set(KELOD_CROSS_QEMU qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
