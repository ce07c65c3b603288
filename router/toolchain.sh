# Sourced by the router scripts (after lib.sh), not run: builds the
# cross toolchain of one router CPU from Debian 12's own packages and caches
# it outside the checkout.
#
# The compiler and linker are Debian's clang and lld (clang-14, lld-14,
# llvm-14: one compiler for every CPU). What they lack for a router is a C
# library and runtime built for it; those come from Debian's source packages,
# built once per CPU:
#   musl (Debian's musl source)     the C library, as OpenWrt has it, static
#   compiler-rt builtins, crtbegin  what libgcc gives gcc: integer and
#                                   soft-float arithmetic, __dso_handle
#   libunwind, libc++abi, libc++    the C++ library and exception unwinding
#   (Debian's llvm-toolchain-14 source, the version of its clang)
# into
#   $ROUTER_CACHE/toolchain/<arch>-llvm<ver>+musl<ver>+r<recipe>/
#     sysroot/usr/{include,lib}   musl, libc++ (with libc++abi), libunwind
#     resource/                   clang's headers, the builtins and crt files
#     bin/<triple>-{cc,c++,ar,ranlib,strip,objdump}   the tools for this CPU
#     .done
# so every later build, in any clone, only compiles kelod and its libraries.
#
# Per CPU (router_llvm_target, router_cpu_flags): mipsel is MIPS32 release 1
# with soft float: no floating-point-unit instruction at all, which the
# MT7621's 1004Kc, the MT7628's 24KEc and OpenWrt's kernels (no FPU
# emulator) need. Its code is position-dependent and without abicalls,
# where clang's default for MIPS Linux is PIC with abicalls (every call
# through the GOT and $t9, every global's address a load from the GOT):
# everything is linked statically, so nothing needs PIC. lld warns when it
# mixes the two kinds, so every object of the toolchain is built without
# abicalls (tc_mips_wrappers) but musl's three hand-written PIC functions
# (tc_mips_pic_asm). No small data addressed from $gp (-mno-gpopt): clang 14
# fails on some of it ("Cannot select: MipsISD::GPRel" in musl's
# crypt_des.c), and so $gp is left to the PIC functions. ARM is ARMv5TE in ARM state with soft float, which every
# ARM router CPU from the ARM926 and the Kirkwood's Feroceon on runs: ARMv6
# and ARMv7, with or without VFP and NEON (the Broadcom Northstar's
# Cortex-A9 has neither). ARMv5 has no LDREX/STREX, so clang calls a
# __sync_* or __atomic_* function for every atomic operation; compiler-rt's
# own versions use LDREX or call themselves there, so the ARM builtins carry
# ours instead (toolchain-arm-sync.c: musl's compare-and-swap, which
# is the kernel's helper on ARMv5 and LDREX/STREX on later cores). aarch64
# and x86_64 use their base instruction sets.

# Parallel jobs of the builds (two cores are the norm here).
JOBS=${JOBS:-2}
LLVM_VERSION=14.0.6
LLVM_DEB=llvm-toolchain-14
LLVM_BIN=/usr/lib/llvm-14/bin
TC_ARM_SYNC=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/toolchain-arm-sync.c

# router_llvm_target ARCH: clang's target triple for ARCH's router build.
router_llvm_target() {
  case $1 in
    x86_64) echo x86_64-linux-musl ;;
    aarch64) echo aarch64-linux-musl ;;
    arm) echo arm-linux-musleabi ;;
    mipsel) echo mipsel-linux-musl ;;
    *) router_die "unknown arch '$1' (one of: ${ROUTER_ARCHES[*]})" ;;
  esac
}

# router_cpu_flags ARCH: the code generation flags for ARCH (every object
# of the build: C library, runtime, libraries, kelod).
router_cpu_flags() {
  case $1 in
    x86_64) echo "" ;;
    aarch64) echo "-march=armv8-a" ;;
    arm) echo "-march=armv5te -mfloat-abi=soft" ;;
    mipsel) echo "-march=mips32 -msoft-float -mno-abicalls -mno-gpopt" ;;
  esac
}

tc_note() { echo "router-toolchain: $*" >&2; }

# The LLVM runtime sources (libc++, libc++abi, libunwind, compiler-rt and
# the CMake modules they build with), from Debian's llvm-toolchain source
# package's upstream tarball: only these directories are unpacked.
tc_llvm_source() {
  local dir=$ROUTER_CACHE/src/llvm-runtimes-$LLVM_VERSION dl=$ROUTER_CACHE/src/dl tarball top
  if [[ -f $dir/.unpacked ]]; then echo "$dir"; return 0; fi
  router_src_update
  mkdir -p "$dl"
  tarball=$dl/${LLVM_DEB}_$LLVM_VERSION.orig.tar.xz
  if [[ ! -f $tarball ]]; then
    tc_note "fetching Debian's $LLVM_DEB source"
    local ver
    ver=$(router_src_versions "$LLVM_DEB" | head -n 1)
    [[ -n $ver ]] || router_die "no $LLVM_DEB source in the Debian 12 archive"
    # shellcheck disable=SC2046
    (cd "$dl" && apt-get $(router_apt_opts) source --download-only -qq "$LLVM_DEB=$ver" >/dev/null) ||
      router_die "apt-get source $LLVM_DEB failed"
    [[ -f $tarball ]] || router_die "$LLVM_DEB's source holds no ${tarball##*/}"
  fi
  rm -rf "$dir"
  mkdir -p "$dir"
  top=${LLVM_DEB}_$LLVM_VERSION
  tar -xJf "$tarball" -C "$dir" --strip-components=1 --exclude='*/test' \
    "$top/cmake" "$top/runtimes" "$top/libcxx" "$top/libcxxabi" "$top/libunwind" \
    "$top/compiler-rt" "$top/llvm/cmake" "$top/llvm/utils/lit" "$top/llvm/utils/llvm-lit" ||
    router_die "unpacking ${tarball##*/} failed"
  touch "$dir/.unpacked"
  echo "$dir"
}

# Writes the tools of one CPU into $tc/bin: the compilers with the target,
# the CPU flags, the sysroot and the runtime chosen, and LLVM's binutils.
tc_wrappers() {
  local tc=$1 target=$2 flags=$3 triple=$4 t
  mkdir -p "$tc/bin"
  cat >"$tc/bin/$triple-cc" <<EOF
#!/bin/sh
exec $LLVM_BIN/clang --target=$target $flags --sysroot=$tc/sysroot -resource-dir=$tc/resource -rtlib=compiler-rt -unwindlib=libunwind -fuse-ld=lld "\$@"
EOF
  cat >"$tc/bin/$triple-c++" <<EOF
#!/bin/sh
exec $LLVM_BIN/clang++ --target=$target $flags --sysroot=$tc/sysroot -resource-dir=$tc/resource -rtlib=compiler-rt -unwindlib=libunwind -fuse-ld=lld -stdlib=libc++ -nostdinc++ -isystem $tc/sysroot/usr/include/c++/v1 "\$@"
EOF
  for t in ar ranlib strip objdump nm readelf; do
    ln -sfn "$LLVM_BIN/llvm-$t" "$tc/bin/$triple-$t"
  done
  chmod 0755 "$tc/bin/$triple-cc" "$tc/bin/$triple-c++"
}

# musl, static only, into the sysroot.
tc_musl() {
  local tc=$1 triple=$2 srcdir b
  srcdir=$(router_source musl) || router_die "no musl source"
  b=$tc/build/musl
  rm -rf "$b"
  mkdir -p "$b"
  (
    cd "$b"
    CC="$tc/bin/$triple-cc" AR="$tc/bin/$triple-ar" RANLIB="$tc/bin/$triple-ranlib" \
      CFLAGS="-Os -ffunction-sections -fdata-sections" LIBCC=" " \
      "$srcdir/configure" --target="$triple" --prefix=/usr --syslibdir=/lib \
      --disable-shared --enable-static >"$b.log" 2>&1 &&
      make -j"$JOBS" >>"$b.log" 2>&1 &&
      make DESTDIR="$tc/sysroot" install >>"$b.log" 2>&1
  ) || { tail -30 "$b.log" >&2; router_die "musl build failed (log: $b.log)"; }
}

# Debian's cross package of ARCH's kernel headers (linux-libc-dev-*-cross):
# the Linux interfaces libc++ uses beside musl's (futex). Unpacked into the
# sysroot, not installed.
tc_kernel_headers() {
  local tc=$1 arch=$2 deb gnu tmp
  case $arch in
    x86_64) deb=amd64 gnu=x86_64-linux-gnu ;;
    aarch64) deb=arm64 gnu=aarch64-linux-gnu ;;
    arm) deb=armhf gnu=arm-linux-gnueabihf ;;
    mipsel) deb=mipsel gnu=mipsel-linux-gnu ;;
  esac
  tmp=$tc/build/kernel-headers
  rm -rf "$tmp"
  mkdir -p "$tmp"
  (cd "$tmp" && apt-get -o APT::Sandbox::User=root -qq download "linux-libc-dev-$deb-cross" &&
    dpkg-deb -x ./*.deb .) >"$tmp.log" 2>&1 ||
    { cat "$tmp.log" >&2; router_die "cannot unpack linux-libc-dev-$deb-cross"; }
  cp -a "$tmp/usr/$gnu/include/." "$tc/sysroot/usr/include/"
}

# clang's own headers, the compiler-rt builtins and the crt objects.
tc_compiler_rt() {
  local tc=$1 triple=$2 target=$3 rtarch=$4 llvm=$5 b res
  res=$tc/resource
  mkdir -p "$res/lib/linux"
  cp -a "$(dirname "$($LLVM_BIN/clang -print-resource-dir)/x")/include" "$res/"
  b=$tc/build/builtins
  rm -rf "$b"
  mkdir -p "$b"
  cmake -S "$llvm/compiler-rt/lib/builtins" -B "$b" -G Ninja \
    -DCMAKE_BUILD_TYPE=MinSizeRel -DCMAKE_SYSTEM_NAME=Linux \
    -DCMAKE_C_COMPILER="$tc/bin/$triple-cc" -DCMAKE_ASM_COMPILER="$tc/bin/$triple-cc" \
    -DCMAKE_C_COMPILER_TARGET="$target" -DCMAKE_ASM_COMPILER_TARGET="$target" \
    -DCMAKE_AR="$tc/bin/$triple-ar" -DCMAKE_RANLIB="$tc/bin/$triple-ranlib" \
    -DCMAKE_NM="$tc/bin/$triple-nm" \
    -DCMAKE_TRY_COMPILE_TARGET_TYPE=STATIC_LIBRARY \
    -DCMAKE_C_FLAGS="-ffunction-sections -fdata-sections" \
    -DCOMPILER_RT_DEFAULT_TARGET_ONLY=ON -DCOMPILER_RT_BUILD_BUILTINS=ON \
    -DCOMPILER_RT_EXCLUDE_ATOMIC_BUILTIN=OFF \
    -DLLVM_CONFIG_PATH="$LLVM_BIN/llvm-config" >"$b.log" 2>&1 &&
    ninja -C "$b" -j"$JOBS" >>"$b.log" 2>&1 ||
    { tail -30 "$b.log" >&2; router_die "compiler-rt builtins build failed (log: $b.log)"; }
  local lib
  lib=$(find "$b" -name "libclang_rt.builtins*.a" | head -n 1)
  [[ -n $lib ]] || router_die "the builtins build made no library (log: $b.log)"
  cp "$lib" "$res/lib/linux/libclang_rt.builtins-$rtarch.a"
  # crtbegin and crtend: __dso_handle and the destructors at exit; musl
  # runs .init_array itself.
  local f
  for f in crtbegin crtend; do
    "$tc/bin/$triple-cc" -c -Os -DCRT_HAS_INITFINI_ARRAY -fno-pic \
      -o "$res/lib/linux/clang_rt.$f-$rtarch.o" "$llvm/compiler-rt/lib/crt/$f.c" ||
      router_die "compiling compiler-rt's $f.c failed"
  done
}

# ARM only: a copy of the compiler-rt builtins' sources in which the
# LDREX-based __sync_* functions (arm/sync_fetch_and_*.S) and the __atomic_*
# ones (atomic.c, which would call itself on ARMv5) are replaced by
# toolchain-arm-sync.c, beside links to the rest of the LLVM sources;
# prints the copy's top, for tc_compiler_rt.
tc_arm_builtins() {
  local tc=$1 llvm=$2 top b n
  top=$tc/build/llvm-arm
  rm -rf "$top"
  mkdir -p "$top/compiler-rt/lib"
  ln -s "$llvm/cmake" "$top/cmake"
  ln -s "$llvm/llvm" "$top/llvm"
  ln -s "$llvm/compiler-rt/cmake" "$top/compiler-rt/cmake"
  ln -s "$llvm/compiler-rt/include" "$top/compiler-rt/include"
  ln -s "$llvm/compiler-rt/lib/crt" "$top/compiler-rt/lib/crt"
  b=$top/compiler-rt/lib/builtins
  cp -a "$llvm/compiler-rt/lib/builtins" "$b"
  cp "$TC_ARM_SYNC" "$b/arm/sync_ops_kernel.c"
  n=$(grep -c '^  arm/sync_fetch_and_[a-z]*_[48]\.S$' "$b/CMakeLists.txt")
  ((n == 20)) || router_die "compiler-rt's builtins list $n LDREX __sync_* files, not 20"
  grep -qx '    atomic\.c' "$b/CMakeLists.txt" || router_die "compiler-rt's builtins list no atomic.c"
  sed -i -e '/^  arm\/sync_fetch_and_[a-z]*_[48]\.S$/d' -e '/^    atomic\.c$/d' \
    -e 's|^set(arm_SOURCES$|&\n  arm/sync_ops_kernel.c|' "$b/CMakeLists.txt"
  echo "$top"
}

# mipsel only: the compilers end their command lines with -fno-pic, so that
# a -fPIC or -fPIE that a build adds (musl's Scrt1.o and rcrt1.o, the
# runtimes' CMake) gives position-dependent code, not clang's refusal of PIC
# without abicalls. A static build needs no PIC.
tc_mips_wrappers() {
  local tc=$1 triple=$2 t
  for t in cc c++; do
    sed -i 's/ "\$@"$/ "$@" -fno-pic/' "$tc/bin/$triple-$t"
    grep -q ' "\$@" -fno-pic$' "$tc/bin/$triple-$t" ||
      router_die "cannot end $triple-$t's command line with -fno-pic"
  done
}

# mipsel only: musl's pipe, sigsetjmp and dlsym are hand-written PIC code
# that computes $gp from its own address in $t9, which a non-PIC caller
# does not set. They are assembled once more marked as PIC (.abicalls) and
# replace their objects in libc.a; lld then reaches them from non-PIC code
# through a stub that loads $t9 (an LA25 thunk). Nothing else uses $gp.
tc_mips_pic_asm() {
  local tc=$1 triple=$2 musl b f o lib=$tc/sysroot/usr/lib/libc.a
  musl=$(router_source musl) || router_die "no musl source"
  b=$tc/build/musl-pic
  mkdir -p "$b"
  for f in src/unistd/mips/pipe.s src/signal/mips/sigsetjmp.s src/ldso/mips/dlsym.s; do
    grep -q '_gp_disp' "$musl/$f" || router_die "musl's $f no longer computes \$gp"
    o=$(basename "$f" .s).o
    [[ $("$tc/bin/$triple-ar" t "$lib" | grep -cx "$o") == 1 ]] ||
      router_die "libc.a does not hold exactly one $o"
    { echo .abicalls; cat "$musl/$f"; } |
      "$tc/bin/$triple-cc" -x assembler -c -o "$b/$o" - ||
      router_die "assembling musl's $f as PIC failed"
  done
  "$tc/bin/$triple-ar" r "$lib" "$b"/*.o || router_die "replacing musl's PIC functions failed"
}

# libunwind, libc++abi and libc++, static only, into the sysroot; libc++abi
# is merged into libc++.a.
tc_libcxx() {
  local tc=$1 triple=$2 target=$3 llvm=$4 b
  b=$tc/build/runtimes
  rm -rf "$b"
  mkdir -p "$b"
  cmake -S "$llvm/runtimes" -B "$b" -G Ninja \
    -DCMAKE_BUILD_TYPE=MinSizeRel -DCMAKE_SYSTEM_NAME=Linux \
    -DCMAKE_C_COMPILER="$tc/bin/$triple-cc" -DCMAKE_CXX_COMPILER="$tc/bin/$triple-c++" \
    -DCMAKE_ASM_COMPILER="$tc/bin/$triple-cc" \
    -DCMAKE_C_COMPILER_TARGET="$target" -DCMAKE_CXX_COMPILER_TARGET="$target" \
    -DCMAKE_ASM_COMPILER_TARGET="$target" \
    -DCMAKE_AR="$tc/bin/$triple-ar" -DCMAKE_RANLIB="$tc/bin/$triple-ranlib" \
    -DCMAKE_NM="$tc/bin/$triple-nm" \
    -DCMAKE_TRY_COMPILE_TARGET_TYPE=STATIC_LIBRARY \
    -DCMAKE_C_FLAGS="-ffunction-sections -fdata-sections" \
    -DCMAKE_CXX_FLAGS="-ffunction-sections -fdata-sections" \
    -DCMAKE_INSTALL_PREFIX="$tc/sysroot/usr" \
    -DLLVM_ENABLE_RUNTIMES="libunwind;libcxxabi;libcxx" \
    -DLLVM_CONFIG_PATH="$LLVM_BIN/llvm-config" \
    -DLIBUNWIND_ENABLE_SHARED=OFF -DLIBUNWIND_USE_COMPILER_RT=ON \
    -DLIBCXXABI_ENABLE_SHARED=OFF -DLIBCXXABI_USE_COMPILER_RT=ON \
    -DLIBCXXABI_USE_LLVM_UNWINDER=ON -DLIBCXXABI_ENABLE_STATIC_UNWINDER=ON \
    -DLIBCXX_ENABLE_SHARED=OFF -DLIBCXX_USE_COMPILER_RT=ON -DLIBCXX_HAS_MUSL_LIBC=ON \
    -DLIBCXX_ENABLE_STATIC_ABI_LIBRARY=ON -DLIBCXX_CXX_ABI=libcxxabi \
    -DLIBCXX_INCLUDE_BENCHMARKS=OFF -DLIBCXX_INCLUDE_TESTS=OFF \
    -DLIBCXXABI_INCLUDE_TESTS=OFF -DLIBUNWIND_INCLUDE_TESTS=OFF \
    -DLIBCXX_INCLUDE_DOCS=OFF -DLIBUNWIND_INCLUDE_DOCS=OFF \
    -DLIBCXX_ENABLE_EXPERIMENTAL_LIBRARY=OFF >"$b.log" 2>&1 &&
    ninja -C "$b" -j"$JOBS" >>"$b.log" 2>&1 &&
    ninja -C "$b" install >>"$b.log" 2>&1 ||
    { tail -30 "$b.log" >&2; router_die "libc++ build failed (log: $b.log)"; }
}

# router_toolchain_dir ARCH: where ARCH's toolchain lies in the cache (built
# or not). Needs the musl source (fetched the first time).
router_toolchain_dir() {
  local arch=$1 flags musl recipe
  flags=$(router_cpu_flags "$arch")
  musl=$(router_source musl) || router_die "no musl source"
  # A change of how the toolchain is made is a new cache entry.
  recipe=$({ declare -f tc_wrappers tc_musl tc_kernel_headers tc_compiler_rt tc_libcxx
    echo "$flags"
    if [[ $arch == arm ]]; then declare -f tc_arm_builtins; cat "$TC_ARM_SYNC"; fi
    if [[ $arch == mipsel ]]; then declare -f tc_mips_wrappers tc_mips_pic_asm; fi
  } | sha256sum | cut -c1-8)
  echo "$ROUTER_CACHE/toolchain/$arch-llvm$LLVM_VERSION+musl${musl##*/musl-}+r$recipe"
}

# router_toolchain_build ARCH: builds ARCH's toolchain into the cache unless
# it is there; prints its directory. Its bin/ holds <triple>-cc, -c++ ...
router_toolchain_build() {
  local arch=$1 target flags triple tc llvm started=$SECONDS
  target=$(router_llvm_target "$arch")
  flags=$(router_cpu_flags "$arch")
  triple=$target
  # python3-distutils: libc++'s build merges its archives with a Python script.
  router_apt_install clang-14 lld-14 llvm-14 cmake ninja-build make python3 python3-distutils >&2
  tc=$(router_toolchain_dir "$arch")
  if [[ -f $tc/.done ]]; then echo "$tc"; return 0; fi
  llvm=$(tc_llvm_source)
  tc_note "$arch: building the toolchain into $tc"
  rm -rf "$tc"
  mkdir -p "$tc/build" "$tc/sysroot"
  tc_wrappers "$tc" "$target" "$flags" "$triple"
  if [[ $arch == mipsel ]]; then tc_mips_wrappers "$tc" "$triple"; fi
  tc_musl "$tc" "$triple"
  if [[ $arch == mipsel ]]; then tc_mips_pic_asm "$tc" "$triple"; fi
  tc_kernel_headers "$tc" "$arch"
  # compiler-rt names its files by CPU as the builds are named (x86_64,
  # aarch64, arm, mipsel).
  if [[ $arch == arm ]]; then
    tc_compiler_rt "$tc" "$triple" "$target" "$arch" "$(tc_arm_builtins "$tc" "$llvm")"
  else
    tc_compiler_rt "$tc" "$triple" "$target" "$arch" "$llvm"
  fi
  tc_libcxx "$tc" "$triple" "$target" "$llvm"
  rm -rf "${tc:?}/build"
  touch "$tc/.done"
  tc_note "$arch: toolchain built in $((SECONDS - started)) s"
  echo "$tc"
}
