# Cross-builds kelod for 32-bit little-endian MIPS (mipsel) routers with Debian's
# g++-mipsel-linux-gnu: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mipsel-linux-gnu.cmake
# (scripts/cross-build.sh installs what it needs and runs the unit tests).
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(KELOD_CROSS_TRIPLE mipsel-linux-gnu)
set(KELOD_CROSS_QEMU qemu-mipsel-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
