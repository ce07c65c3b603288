# Cross-builds kelod for 64-bit ARM (arm64) routers with Debian's
# g++-aarch64-linux-gnu: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake
# (scripts/cross-build.sh installs what it needs and runs the unit tests).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(KELOD_CROSS_TRIPLE aarch64-linux-gnu)
set(KELOD_CROSS_QEMU qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
