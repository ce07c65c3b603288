# The router build: kelod for one router CPU with Debian's compiler for
# KELOD_ROUTER_TRIPLE (x86_64-linux-gnu is the machine's own), tuned for
# size. scripts/router-build.sh uses it together with KELOD_STATIC and
# KELOD_DEPS_PREFIX (the static libraries it builds from Debian's sources).
set(KELOD_ROUTER_TRIPLE "" CACHE STRING "GNU triple of the router CPU")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KELOD_ROUTER_TRIPLE)
if(NOT KELOD_ROUTER_TRIPLE)
  message(FATAL_ERROR "set KELOD_ROUTER_TRIPLE (e.g. aarch64-linux-gnu)")
endif()

execute_process(COMMAND gcc -dumpmachine OUTPUT_VARIABLE kelodHostTriple
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT KELOD_ROUTER_TRIPLE STREQUAL kelodHostTriple)
  set(CMAKE_SYSTEM_NAME Linux)
  set(CMAKE_LIBRARY_ARCHITECTURE ${KELOD_ROUTER_TRIPLE})
endif()
set(CMAKE_CXX_COMPILER ${KELOD_ROUTER_TRIPLE}-g++)

# Every function and object in its own section, so that the static link
# drops what kelod never reaches; the executables are stripped at link time.
set(CMAKE_CXX_FLAGS_INIT "-ffunction-sections -fdata-sections")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,--gc-sections -s")
