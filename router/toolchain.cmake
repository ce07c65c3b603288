# The router build: kelod for one router CPU with the router toolchain of
# router/toolchain.sh (clang and lld for KELOD_ROUTER_TRIPLE, with
# musl, libc++ and compiler-rt built for that CPU under
# KELOD_ROUTER_TOOLCHAIN), tuned for size. router/build.sh uses it
# together with KELOD_STATIC and KELOD_DEPS_PREFIX (the static libraries it
# builds from Debian's sources).
set(KELOD_ROUTER_TRIPLE "" CACHE STRING "target triple of the router CPU")
set(KELOD_ROUTER_TOOLCHAIN "" CACHE PATH "the router toolchain's directory")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KELOD_ROUTER_TRIPLE
     KELOD_ROUTER_TOOLCHAIN)
if(NOT KELOD_ROUTER_TRIPLE OR NOT KELOD_ROUTER_TOOLCHAIN)
  message(FATAL_ERROR "set KELOD_ROUTER_TRIPLE (e.g. mipsel-linux-musl) and "
                      "KELOD_ROUTER_TOOLCHAIN (router/toolchain.sh)")
endif()

# Always a cross build: even on x86_64 the C library is another (musl).
set(CMAKE_SYSTEM_NAME Linux)
set(kelodTools ${KELOD_ROUTER_TOOLCHAIN}/bin/${KELOD_ROUTER_TRIPLE})
set(CMAKE_C_COMPILER ${kelodTools}-cc)
set(CMAKE_CXX_COMPILER ${kelodTools}-c++)
set(CMAKE_AR ${kelodTools}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${kelodTools}-ranlib CACHE FILEPATH "")
set(CMAKE_STRIP ${kelodTools}-strip CACHE FILEPATH "")
set(CMAKE_SYSROOT ${KELOD_ROUTER_TOOLCHAIN}/sysroot)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every function and object in its own section, so that the static link
# drops what kelod never reaches; the executables are static (the compiler
# tests too) and stripped at link time.
set(CMAKE_CXX_FLAGS_INIT "-ffunction-sections -fdata-sections")
set(CMAKE_C_FLAGS_INIT "-ffunction-sections -fdata-sections")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--gc-sections -s")
