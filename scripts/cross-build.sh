#!/usr/bin/env bash
# scripts/cross-build.sh [aarch64|armhf|mipsel ...]   (default: all three)
#
# As root on Debian 12: cross-builds kelod and its unit tests for router CPUs
# with Debian's cross compilers into build/cross-<arch>, runs the unit tests
# under qemu-user and prints the size of each stripped kelod.
#
# The target's libraries come from Debian: arm64 and armhf as multiarch -dev
# packages installed beside the host's. mipsel cannot go that way: Debian 12's
# security archive carries no mipsel builds, so mipsel's libssl3, libc6,
# zlib1g ... cannot match the host's security-updated copies, and apt refuses
# to install such Multi-Arch: same pairs. Its packages are downloaded with apt
# and unpacked into build/cross-sysroot-mipsel instead.
#
# Unit tests that need root and the router sandbox skip themselves here.
# Environment: BUILD_TYPE (default RelWithDebInfo), JOBS (default 2).
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD

BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo}
JOBS=${JOBS:-2}
DEV_PACKAGES=(libcurl4-openssl-dev libssl-dev libmicrohttpd-dev libgtest-dev)
APT=(apt-get -o DPkg::Lock::Timeout=600 -y -qq --no-install-recommends)
export DEBIAN_FRONTEND=noninteractive

# arch -> triple, Debian architecture, qemu, library source.
declare -A TRIPLE=([aarch64]=aarch64-linux-gnu [armhf]=arm-linux-gnueabihf
                   [mipsel]=mipsel-linux-gnu)
declare -A DEB_ARCH=([aarch64]=arm64 [armhf]=armhf [mipsel]=mipsel)
declare -A QEMU=([aarch64]=qemu-aarch64-static [armhf]=qemu-arm-static
                 [mipsel]=qemu-mipsel-static)
declare -A SYSROOT=([mipsel]=1)

note() { echo "cross-build: $*" >&2; }
die() { note "$*"; exit 1; }

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

# Installs the packages given that are not installed yet.
aptInstall() {
  local missing=() p
  for p in "$@"; do installed "$p" || missing+=("$p"); done
  ((${#missing[@]})) || return 0
  note "installing ${missing[*]}"
  "${APT[@]}" install "${missing[@]}" >/dev/null
}

# Enables the Debian architectures given; refreshes the package lists when
# one was new.
enableArchs() {
  local a added=0
  for a in "$@"; do
    dpkg --print-foreign-architectures | grep -qx "$a" && continue
    dpkg --add-architecture "$a"
    added=1
  done
  ((added)) && "${APT[@]}" update >/dev/null
  return 0
}

# The target's packages that the sysroot needs: the -dev packages and what
# they depend on, less what the cross compiler brings itself (the C library,
# its headers and the compiler runtime).
sysrootPackages() {
  local a=$1
  apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts \
    --no-breaks --no-replaces --no-enhances "${DEV_PACKAGES[@]/%/:$a}" |
    grep -E "^[a-z0-9][^ ]*:$a\$" | sort -u |
    grep -vE "^(libc6|libc6-dev|libc-dev-bin|linux-libc-dev|libgcc-s1|libstdc\+\+6|gcc-12-base|libcrypt1|libcrypt-dev|libnsl2|libnsl-dev):"
}

# Downloads and unpacks the target's packages into build/cross-sysroot-<arch>
# unless it already holds exactly these versions.
makeSysroot() {
  local arch=$1 a=${DEB_ARCH[$1]} dir=$src/build/cross-sysroot-$1
  local pkgs want
  mapfile -t pkgs < <(sysrootPackages "$a")
  ((${#pkgs[@]})) || die "no $a packages found (is the $a architecture enabled?)"
  want=$(apt-cache policy "${pkgs[@]}" |
    awk '/^[^ ]/ {sub(/:$/, ""); name = $0} /^  Candidate:/ {print name "=" $2}')
  [[ -f $dir/.packages && $(<"$dir/.packages") == "$want" ]] && return 0
  note "unpacking ${#pkgs[@]} $a packages into ${dir#"$src"/}"
  rm -rf "$dir"
  mkdir -p "$dir/.debs"
  # apt's download user needs to write here.
  chown _apt "$dir/.debs" 2>/dev/null || true
  (cd "$dir/.debs" && apt-get -o DPkg::Lock::Timeout=600 -qq download $want)
  local deb
  for deb in "$dir"/.debs/*.deb; do dpkg-deb -x "$deb" "$dir"; done
  rm -rf "$dir/.debs"
  echo "$want" >"$dir/.packages"
}

prepare() {
  local archs=("$@") host=(cmake ninja-build pkg-config nlohmann-json3-dev
                          qemu-user-static) debArchs=() targets=() arch a p
  for arch in "${archs[@]}"; do
    a=${DEB_ARCH[$arch]}
    host+=("g++-${TRIPLE[$arch]}")
    debArchs+=("$a")
    [[ -n ${SYSROOT[$arch]:-} ]] && continue
    for p in "${DEV_PACKAGES[@]}"; do targets+=("$p:$a"); done
  done
  enableArchs "${debArchs[@]}"
  aptInstall "${host[@]}" "${targets[@]}" ||
    { "${APT[@]}" update >/dev/null && aptInstall "${host[@]}" "${targets[@]}"; }
  for arch in "${archs[@]}"; do
    [[ -n ${SYSROOT[$arch]:-} ]] && makeSysroot "$arch"
  done
  return 0
}

# Builds kelod and kelod_tests for one architecture, runs the unit tests under
# qemu and records the stripped size.
crossBuild() {
  local arch=$1 triple=${TRIPLE[$1]} dir=build/cross-$1 started=$SECONDS
  # The C library must be the cross compiler's, the one that matches its
  # loader (see cmake/toolchains/debian-cross.cmake).
  local extra=() runPath=/usr/$triple/lib
  if [[ -n ${SYSROOT[$arch]:-} ]]; then
    local root=$src/build/cross-sysroot-$arch
    extra=("-DKELOD_CROSS_SYSROOT=$root")
    runPath+=:$root/usr/lib/$triple:$root/lib/$triple
  fi
  note "$arch: building in $dir"
  mkdir -p "$dir"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$BUILD_TYPE" \
    -DCMAKE_TOOLCHAIN_FILE="$src/cmake/toolchains/$triple.cmake" \
    "${extra[@]}" >"$dir/configure.log" 2>&1 ||
    { cat "$dir/configure.log" >&2; die "$arch: configure failed"; }
  cmake --build "$dir" -j "$JOBS" --target kelod kelod_tests

  note "$arch: running the unit tests under ${QEMU[$arch]}"
  local log=$dir/unit-tests.log status=0
  (cd "$dir" && env -u SANDBOX QEMU_LD_PREFIX=/usr/$triple LD_LIBRARY_PATH=$runPath \
     "${QEMU[$arch]}" ./kelod_tests --gtest_brief=1) >"$log" 2>&1 || status=$?
  grep -E '^\[  (PASSED|FAILED|SKIPPED) |^\[==========\]' "$log" | sed "s/^/  $arch: /" >&2
  ((status == 0)) || { cat "$log" >&2; die "$arch: unit tests failed (log: $log)"; }

  "$triple-strip" -o "$dir/kelod.stripped" "$dir/kelod"
  SIZE[$arch]=$(stat -c %s "$dir/kelod.stripped")
  TIME[$arch]=$((SECONDS - started))
}

[[ $(id -u) == 0 ]] || die "needs root (it installs Debian packages)"
archs=("$@")
((${#archs[@]})) || archs=(aarch64 armhf mipsel)
for i in "${!archs[@]}"; do
  [[ ${archs[$i]} == arm64 ]] && archs[$i]=aarch64
  [[ -n ${TRIPLE[${archs[$i]}]:-} ]] || die "unknown architecture ${archs[$i]} (aarch64, armhf, mipsel)"
done

declare -A SIZE TIME
started=$SECONDS
prepare "${archs[@]}"
note "packages ready after $((SECONDS - started)) s"
for arch in "${archs[@]}"; do crossBuild "$arch"; done

echo
printf '%-8s %-20s %-26s %8s\n' arch triple "stripped kelod" seconds
for arch in "${archs[@]}"; do
  printf '%-8s %-20s %9d bytes (%4d KiB) %8d\n' "$arch" "${TRIPLE[$arch]}" \
    "${SIZE[$arch]}" $(((SIZE[$arch] + 512) / 1024)) "${TIME[$arch]}"
done
echo "all ${#archs[@]} cross builds passed their unit tests in $((SECONDS - started)) s"
