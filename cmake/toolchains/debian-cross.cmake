# Shared part of the cross toolchain files: Debian's cross compiler for
# KELOD_CROSS_TRIPLE, the target's libraries either installed as Debian
# multiarch packages (/usr/lib/<triple>, /usr/include/<triple>) or unpacked
# into KELOD_CROSS_SYSROOT, and qemu-user to run target binaries (the unit-test
# discovery at build time runs the test binary through it).
#
# The including file sets CMAKE_SYSTEM_PROCESSOR, KELOD_CROSS_TRIPLE and
# KELOD_CROSS_QEMU.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_CXX_COMPILER ${KELOD_CROSS_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${KELOD_CROSS_TRIPLE})

# A directory holding the target's packages unpacked (usr/lib/<triple>,
# usr/include ...), for an architecture whose packages cannot be installed
# side by side with the host's. Empty: multiarch packages under /usr.
set(KELOD_CROSS_SYSROOT "" CACHE PATH
    "Unpacked target packages; empty for Debian multiarch packages")
# try_compile projects see the cache variable only through this list.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KELOD_CROSS_SYSROOT)

# The C library and the compiler's own runtime come with the cross compiler.
set(kelodCrossRuntime /usr/${KELOD_CROSS_TRIPLE})

# 64-bit file offsets and inode numbers on 32-bit targets: without them
# readdir and stat fail with EOVERFLOW where a file system hands out 64-bit
# directory offsets or inode numbers (ext4 seen from qemu-user on a 64-bit
# host, for one). A no-op on 64-bit targets.
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")

if(KELOD_CROSS_SYSROOT)
  set(root ${KELOD_CROSS_SYSROOT})
  set(libDirs ${root}/usr/lib/${KELOD_CROSS_TRIPLE} ${root}/lib/${KELOD_CROSS_TRIPLE})
  # The unpacked headers go after the cross compiler's own, so its C library
  # headers win.
  string(APPEND CMAKE_CXX_FLAGS_INIT
         " -idirafter ${root}/usr/include/${KELOD_CROSS_TRIPLE} -idirafter ${root}/usr/include")
  set(CMAKE_EXE_LINKER_FLAGS_INIT "")
  foreach(dir IN LISTS libDirs)
    string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -L${dir} -Wl,-rpath-link,${dir}")
  endforeach()
  # find_package and find_library look in the unpacked tree first, then on
  # the host (nlohmann_json is header-only and architecture-independent).
  list(APPEND CMAKE_FIND_ROOT_PATH ${root})
  set(ENV{PKG_CONFIG_SYSROOT_DIR} ${root})
  set(ENV{PKG_CONFIG_LIBDIR}
      "${root}/usr/lib/${KELOD_CROSS_TRIPLE}/pkgconfig:${root}/usr/share/pkgconfig")
  set(runLibDirs ${libDirs})
else()
  set(ENV{PKG_CONFIG_LIBDIR}
      "/usr/lib/${KELOD_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig")
  set(runLibDirs "")
endif()
unset(ENV{PKG_CONFIG_PATH})

find_program(KELOD_CROSS_QEMU_PATH ${KELOD_CROSS_QEMU})
if(KELOD_CROSS_QEMU_PATH)
  # The loader comes from the cross compiler's C library, so the C library
  # must come from there too: the multiarch libc6 that the -dev packages pull
  # in sits earlier on the loader's default path, and a loader with another
  # build's libc.so.6 hangs or crashes at the first thread.
  string(JOIN ":" runPath ${kelodCrossRuntime}/lib ${runLibDirs})
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KELOD_CROSS_QEMU_PATH}
      -L ${kelodCrossRuntime} -E LD_LIBRARY_PATH=${runPath})
endif()
