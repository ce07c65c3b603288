#!/usr/bin/env bash
# scripts/release.sh [ARCH...]
#   ARCH: x86_64 aarch64 armhf mipsel
#
# Writes one router release into dist/ afresh:
#   dist/kelod-<version>-<arch>.tar.gz   usr/sbin/kelod and etc/init.d/kelod,
#                                        root:root, mode 0755, unpacked on the
#                                        router with tar -xzf FILE -C /
#   dist/SHA256SUMS                      for sha256sum -c
# The version is CMakeLists.txt's project(kelod VERSION ...). kelod comes
# from build/router-<arch>/kelod: without ARCH, for every CPU it has been
# built for (all four are built first when none has been); a named ARCH that
# has not been built is built with scripts/router-build.sh.
#
# The archives are the same bytes for the same inputs: names in a fixed
# order, numeric owners, and every time stamp the last commit's
# (SOURCE_DATE_EPOCH instead, if set).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/router-lib.sh
. scripts/router-lib.sh

die() { echo "release: $*" >&2; exit 1; }

# elf_machine ARCH: the ELF class, byte order and machine number of kelod
# for ARCH, as elf_header prints them.
elf_machine() {
  case $1 in
    x86_64) echo "2 1 62" ;;
    aarch64) echo "2 1 183" ;;
    armhf) echo "1 1 40" ;;
    mipsel) echo "1 1 8" ;;
    *) die "unknown arch '$1' (one of: ${ROUTER_ARCHES[*]})" ;;
  esac
}

# elf_header FILE: its ELF class, byte order and machine number (the machine
# read little-endian, as every router CPU here is), or nothing when FILE is
# no ELF file.
elf_header() {
  [[ $(head -c 4 "$1" | od -An -c | tr -d ' ') == '177ELF' ]] || return 0
  echo $(od -An -tu1 -j4 -N2 "$1") $(od -An -tu2 --endian=little -j18 -N2 "$1")
}

version=$(sed -n 's/^project(kelod VERSION \([0-9][0-9.]*\)[ )].*/\1/p' CMakeLists.txt)
[[ -n $version ]] || die "no project(kelod VERSION ...) in CMakeLists.txt"
epoch=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null)} ||
  die "no commit to date the files by (set SOURCE_DATE_EPOCH)"
[[ $epoch =~ ^[0-9]+$ ]] || die "bad time stamp '$epoch'"

arches=("$@")
for a in "${arches[@]}"; do elf_machine "$a" >/dev/null; done
if ((!$#)); then
  for a in "${ROUTER_ARCHES[@]}"; do
    [[ -f build/router-$a/kelod ]] && arches+=("$a")
  done
  ((${#arches[@]})) || arches=("${ROUTER_ARCHES[@]}")
fi
missing=()
for a in "${arches[@]}"; do
  [[ -f build/router-$a/kelod ]] || missing+=("$a")
done
if ((${#missing[@]})); then
  [[ -x scripts/router-build.sh ]] ||
    die "no build/router-<arch>/kelod for ${missing[*]}, and no scripts/router-build.sh to build it"
  echo "release: building kelod for ${missing[*]}" >&2
  scripts/router-build.sh "${missing[@]}"
fi
for a in "${arches[@]}"; do
  bin=build/router-$a/kelod
  [[ -f $bin ]] || die "$bin is missing"
  [[ $(elf_header "$bin") == "$(elf_machine "$a")" ]] ||
    die "$bin is not a kelod for $a (ELF class, byte order, machine: $(elf_header "$bin"))"
done

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir -p dist
rm -f dist/kelod-*.tar.gz dist/SHA256SUMS
names=()
for a in "${arches[@]}"; do
  root=$stage/$a
  mkdir -p "$root/usr/sbin" "$root/etc/init.d"
  cp build/router-"$a"/kelod "$root/usr/sbin/kelod"
  cp packaging/openwrt/kelod.init "$root/etc/init.d/kelod"
  name=kelod-$version-$a.tar.gz
  # Only the two files, no directory entries: unpacking into / must not
  # change the modes or times of /usr, /etc and the rest.
  tar -C "$root" --format=ustar --owner=0 --group=0 --numeric-owner \
    --mode=0755 --mtime="@$epoch" --no-recursion \
    -cf - etc/init.d/kelod usr/sbin/kelod | gzip -9n >"dist/$name"
  names+=("$name")
done
(cd dist && sha256sum "${names[@]}" >SHA256SUMS)
for n in "${names[@]}"; do
  printf '%s  %8d bytes\n' "dist/$n" "$(stat -c %s "dist/$n")"
done
echo dist/SHA256SUMS
