#!/usr/bin/env bash
# router/vm/userland.sh ARCH [--print]
#
# Cross-builds OpenWrt's own userland for ARCH's router with ARCH's router
# toolchain (router/toolchain.sh: clang, lld, musl), every program static:
#
#   sbin/procd sbin/ubusd bin/ubus sbin/logd sbin/logread bin/uci
#   bin/opkg-cl bin/jshn share/libubox/jshn.sh
#   bin/apk (on the CPUs of APK_ARCHES: OpenWrt's package manager from
#   25.12 on)
#
# from the pinned sources of the third-party folder (KELOD_THIRD_PARTY,
# default ../shared/third_party beside the checkout) and json-c (and for apk
# zlib and mbedTLS) from Debian 12's source packages, into
#
#   $ROUTER_CACHE/<arch>/openwrt-<hash>/   (<hash>: the tarballs, json-c's
#                                           version, this script, the
#                                           toolchain)
#
# and prints that directory. Built once; later runs only print it. --print
# prints it only when it is built and fails otherwise.
#
# The upstream build files make shared libraries; here every library is made
# static instead (their ADD_LIBRARY ... SHARED becomes STATIC) and each
# program is linked against every library built before it: lld takes what a
# program needs from archives in any order, so no build file needs to learn
# its libraries' own dependencies. jsonfilter (whose build runs a parser
# generator it compiles itself) is not built.
#
# apk-tools is built with mbedTLS (Debian's, with its default
# configuration: apk verifies signatures, which kelod's own mbedTLS leaves
# out) and Debian's zlib, static, through meson with a cross file, fetching
# through wget (its own HTTP library needs OpenSSL; the router's packages
# come from files here anyway). Two
# slips of its mbedTLS backend are mended: its mbedTLS 2 code names a field
# that does not exist (pkg for pk), and its build file gives that backend
# as a list of two libraries where one dependency is used (mbedtls.pc here
# names all three of mbedTLS's libraries).
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$(pwd -P)
# shellcheck source=../lib.sh
source router/lib.sh

arch=${1:-}
[[ -n $arch ]] || router_die "usage: $0 ARCH [--print]"
router_check_arches "$arch"
mode=${2:-}

tp=${KELOD_THIRD_PARTY:-$repo/../shared/third_party}
[[ -d $tp ]] || router_die "no third-party folder '$tp' (set KELOD_THIRD_PARTY)"
tp=$(cd "$tp" && pwd -P)

# The components, in the order they depend on each other.
COMPONENTS=(libubox ubus udebug uci ubox procd opkg-lede)
# The CPUs whose emulated router also has apk (router/vm/test_vm.py installs
# kelod's .apk there).
APK_ARCHES=(aarch64)
with_apk=0
for a in "${APK_ARCHES[@]}"; do [[ $a == "$arch" ]] && with_apk=1; done

tarball() {
  local f
  f=$(find "$tp" -maxdepth 1 -name "$1-[0-9a-f]*.tar.gz" | sort | head -n 1)
  [[ -n $f ]] || router_die "no $1-<commit>.tar.gz in $tp"
  echo "$f"
}

tc=$(router_toolchain_dir "$arch")
[[ -f $tc/.done ]] || router_die "$arch's toolchain is not built yet (router/build.sh $arch)"
jsonc_src=$(router_source json-c) || router_die "no json-c source"
zlib_src= mbedtls_src=
if ((with_apk)); then
  zlib_src=$(router_source zlib) || router_die "no zlib source"
  mbedtls_src=$(router_source mbedtls) || router_die "no mbedtls source"
fi
hash=$({
  for c in "${COMPONENTS[@]}"; do sha256sum <"$(tarball "$c")"; done
  if ((with_apk)); then
    sha256sum <"$(tarball apk-tools)"
    echo "${zlib_src##*/} ${mbedtls_src##*/}"
  fi
  echo "${jsonc_src##*/} ${tc##*/}"
  cat "$repo/router/vm/userland.sh"
} | sha256sum | cut -c1-12)
prefix=$ROUTER_CACHE/$arch/openwrt-$hash

if [[ -f $prefix/.done ]]; then echo "$prefix"; exit 0; fi
[[ $mode != --print ]] || { echo "userland: not built for $arch yet (router/vm/userland.sh $arch)" >&2; exit 1; }
[[ -z $mode ]] || router_die "usage: $0 ARCH [--print]"
[[ $(id -u) == 0 ]] || router_die "needs root (it installs Debian packages)"
router_apt_install cmake make pkg-config

triple=$(router_triple "$arch")
work=$repo/build/router-$arch/userland-build
# A component that was built keeps its stamp, so a failed run resumes.
rm -rf "$work"
mkdir -p "$work" "$prefix/lib/pkgconfig" "$prefix/.stamps"
log=$work.log
: >"$log"
started=$SECONDS

# cross_cmake SRC [-D...]: configures, builds and installs one CMake
# project for ARCH into the prefix, linking its programs statically against
# every library already there.
cross_cmake() {
  local src=$1 libs=() a
  shift
  for a in "$prefix"/lib/*.a; do [[ -f $a ]] && libs+=("$a"); done
  cmake -S "$src" -B "$src/_build" -G "Unix Makefiles" \
    -DCMAKE_SYSTEM_NAME=Linux \
    -DCMAKE_C_COMPILER="$tc/bin/$triple-cc" \
    -DCMAKE_AR="$tc/bin/$triple-ar" -DCMAKE_RANLIB="$tc/bin/$triple-ranlib" \
    -DCMAKE_FIND_ROOT_PATH="$prefix" \
    -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER \
    -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY \
    -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY \
    -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=ONLY \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
    -DCMAKE_BUILD_TYPE=None \
    -DCMAKE_C_FLAGS="-static -fcommon -Os -ffunction-sections -fdata-sections -I$prefix/include -Wno-error -Wno-unused-command-line-argument" \
    -DCMAKE_EXE_LINKER_FLAGS="-static -L$prefix/lib -Wl,--gc-sections -s" \
    -DCMAKE_C_STANDARD_LIBRARIES="${libs[*]}" \
    "$@" >>"$log" 2>&1 &&
    nice -n 10 cmake --build "$src/_build" -j "$JOBS" >>"$log" 2>&1 &&
    cmake --install "$src/_build" >>"$log" 2>&1 || {
    tail -n 40 "$log" >&2
    router_die "${src##*/} failed for $arch (log: $log)"
  }
}

# static_only SRC: turns the project's shared libraries into static ones.
# A project that makes both kinds under one name keeps the static one under
# its target's own name, so the two archives do not overwrite each other.
# -Werror goes: the sources are built by another compiler than upstream's.
static_only() {
  local f
  while IFS= read -r f; do
    perl -0pi -e '
      s/(ADD_LIBRARY\s*\(\s*\S+\s+)SHARED\b/$1STATIC/gi;
      s/SET_TARGET_PROPERTIES\s*\(\s*\S+-static\s+PROPERTIES\s+OUTPUT_NAME\s+\S+\s*\)//gi;
      s/-Werror(?=[\s)])//g;
    ' "$f"
  done < <(find "$1" -name CMakeLists.txt)
}

echo "userland: building OpenWrt's tools for $arch into $prefix" >&2

# json-c: Debian's source; libubox, procd and logread use it.
if [[ ! -f $prefix/.stamps/json-c ]]; then
  cp -a "$jsonc_src" "$work/json-c"
  cross_cmake "$work/json-c" -DBUILD_SHARED_LIBS=OFF -DBUILD_STATIC_LIBS=ON \
    -DBUILD_TESTING=OFF -DBUILD_APPS=OFF -DDISABLE_WERROR=ON \
    -DDISABLE_EXTRA_LIBS=ON -DENABLE_THREADING=OFF
  touch "$prefix/.stamps/json-c"
fi
export PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig PKG_CONFIG_PATH=

for c in "${COMPONENTS[@]}"; do
  [[ ! -f $prefix/.stamps/$c ]] || continue
  tar -xzf "$(tarball "$c")" -C "$work"
  src=$work/$c
  static_only "$src"
  case $c in
    libubox) cross_cmake "$src" -DBUILD_LUA=OFF -DBUILD_EXAMPLES=OFF ;;
    ubus) cross_cmake "$src" -DBUILD_LUA=OFF -DBUILD_EXAMPLES=OFF -DBUILD_STATIC=ON ;;
    udebug)
      # Its module for the ucode interpreter is not wanted (nor is ucode).
      sed -i -e '/^FIND_PATH(ucode_include_dir/d' \
        -e 's/ ${ucode_include_dir}//' \
        -e '/^ADD_LIBRARY(ucode_lib/,/^TARGET_LINK_LIBRARIES(ucode_lib/d' \
        -e '/^INSTALL(TARGETS ucode_lib/,/^)/d' "$src/CMakeLists.txt"
      cross_cmake "$src"
      ;;
    uci) cross_cmake "$src" -DBUILD_LUA=OFF -DBUILD_STATIC=ON ;;
    ubox) cross_cmake "$src" ;;
    procd) cross_cmake "$src" ;;
    opkg-lede)
      cross_cmake "$src" -DBUILD_TESTS=OFF -DSTATIC_UBOX=ON -DENABLE_USIGN=OFF \
        -DVERSION="$(basename "$(tarball "$c")" .tar.gz | sed 's/^opkg-lede-//')"
      ;;
  esac
  touch "$prefix/.stamps/$c"
done

# apk-tools: zlib and mbedTLS first, then apk through meson.
if ((with_apk)) && [[ ! -f $prefix/.stamps/apk-tools ]]; then
  cp -a "$zlib_src" "$work/zlib"
  (cd "$work/zlib" && CC="$tc/bin/$triple-cc" AR="$tc/bin/$triple-ar" \
    RANLIB="$tc/bin/$triple-ranlib" CFLAGS="-Os -ffunction-sections -fdata-sections" \
    CHOST=$triple ./configure --static --prefix="$prefix" --libdir="$prefix/lib" &&
    make -j "$JOBS" libz.a && make install) >>"$log" 2>&1 ||
    { tail -n 40 "$log" >&2; router_die "zlib failed for $arch (log: $log)"; }
  cp -a "$mbedtls_src" "$work/mbedtls"
  cross_cmake "$work/mbedtls" -DENABLE_TESTING=OFF -DENABLE_PROGRAMS=OFF \
    -DUSE_SHARED_MBEDTLS_LIBRARY=OFF -DUSE_STATIC_MBEDTLS_LIBRARY=ON \
    -DMBEDTLS_FATAL_WARNINGS=OFF
  # mbedTLS 2 has no pkg-config files; apk's build asks for them.
  for pc in mbedtls:"-lmbedtls -lmbedx509 -lmbedcrypto" mbedcrypto:-lmbedcrypto; do
    printf 'Name: %s\nDescription: mbed TLS\nVersion: 2\nCflags: -I%s/include\nLibs: -L%s/lib %s\n' \
      "${pc%%:*}" "$prefix" "$prefix" "${pc#*:}" >"$prefix/lib/pkgconfig/${pc%%:*}.pc"
  done
  tar -xzf "$(tarball apk-tools)" -C "$work"
  src=$work/apk-tools
  sed -i 's/&mp->pkg,/\&mp->pk,/' "$src/src/crypto_mbedtls.c"
  sed -i "s/crypto_dep = \[ dependency('mbedtls'), dependency('mbedcrypto') \]/crypto_dep = dependency('mbedtls')/" \
    "$src/meson.build"
  case $arch in
    mipsel) family=mips ;;
    *) family=$arch ;;
  esac
  cat >"$work/cross.ini" <<EOF
[binaries]
c = '$tc/bin/$triple-cc'
ar = '$tc/bin/$triple-ar'
strip = '$tc/bin/$triple-strip'
pkgconfig = 'pkg-config'
[host_machine]
system = 'linux'
cpu_family = '$family'
cpu = '$family'
endian = 'little'
[built-in options]
c_args = ['-Os', '-ffunction-sections', '-fdata-sections', '-Wno-error']
c_link_args = ['-static', '-Wl,--gc-sections', '-s']
default_library = 'static'
prefer_static = true
EOF
  (cd "$src" && meson setup _build --cross-file "$work/cross.ini" --prefix="$prefix" \
    --libdir=lib --buildtype=plain -Ddocs=disabled -Dhelp=disabled -Dlua=disabled \
    -Dpython=disabled -Dtests=disabled -Dzstd=disabled -Dcrypto_backend=mbedtls \
    -Durl_backend=wget &&
    nice -n 10 ninja -C _build -j "$JOBS" && ninja -C _build install) >>"$log" 2>&1 ||
    { tail -n 40 "$log" >&2; router_die "apk-tools failed for $arch (log: $log)"; }
  touch "$prefix/.stamps/apk-tools"
fi

# Every program must be static: the guest has no loader.
programs=(sbin/procd sbin/ubusd bin/ubus sbin/logd sbin/logread bin/uci bin/opkg-cl bin/jshn)
((with_apk)) && programs+=(bin/apk)
for p in "${programs[@]}"; do
  [[ -x $prefix/$p ]] || router_die "no $p was built for $arch"
  ! readelf -lW "$prefix/$p" | grep -q INTERP || router_die "$p is not static"
  if [[ $arch == mipsel ]]; then
    router/mips-fpu-scan.sh "$prefix/$p" >/dev/null || router_die "$p holds FPU instructions"
  fi
done
rm -rf "$work"
touch "$prefix/.done"
echo "userland: built in $((SECONDS - started)) s" >&2
echo "$prefix"
