#!/usr/bin/env bash
# router/release.sh [ARCH...]
#   ARCH: x86_64 aarch64 arm mipsel
#
# Writes one router release into dist/ afresh:
#   dist/kelod-<version>-<arch>.tar.gz   usr/sbin/kelod and etc/init.d/kelod,
#                                        root:root, mode 0755, unpacked on the
#                                        router with tar -xzf FILE -C /
#   dist/kelod_<version>-r<n>_<pkgarch>.ipk       for opkg (OpenWrt to 24.10)
#   dist/apk/<pkgarch>/kelod-<version>-r<n>.apk   for apk (OpenWrt 25.12 on)
#   dist/SHA256SUMS                      for sha256sum -c
# The packages hold usr/sbin/kelod, etc/init.d/kelod and the UCI file
# etc/config/kelod (kept on upgrade), one of each kind for every OpenWrt
# architecture name <pkgarch> that the CPU's build serves
# (router_openwrt_arches in router/lib.sh). Their install scripts
# are OpenWrt's own, which call default_postinst and default_prerm of the
# router's /lib/functions.sh: enable and start on install, keep the enabled
# state and restart on upgrade, stop and disable on removal, only enable
# while an image is built (IPKG_INSTROOT).
# The version is CMakeLists.txt's project(kelod VERSION ...); r<n> is the
# package release below. kelod comes from build/router-<arch>/kelod: without
# ARCH, for every CPU it has been built for (all four are built first when
# none has been); a named ARCH that has not been built is built with
# router/build.sh. `apk mkpkg` comes from router/openwrt-tools.sh
# (built once; KELOD_OPENWRT_TOOLS names its directory instead).
#
# Everything is the same bytes for the same inputs: names in a fixed order,
# numeric owners, and every time stamp the last commit's (SOURCE_DATE_EPOCH
# instead, if set).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=router/lib.sh
. router/lib.sh

die() { echo "release: $*" >&2; exit 1; }

# The package's release number (OpenWrt's PKG_RELEASE): raised when the
# packaging changes and kelod's version does not.
PKG_RELEASE=1
PKG_LICENSE=Proprietary
PKG_SECTION=net
# kelod reads /etc/ssl/certs/ca-certificates.crt, which OpenWrt's ca-bundle
# package installs.
PKG_DEPENDS=ca-bundle
PKG_DESCRIPTION="Supervisor of the kelo game-acceleration plug-in: keeps one verified copy of the plug-in, runs it, and shows its state on a status page (port 7615)."
# elf_machine ARCH: the ELF class, byte order and machine number of kelod
# for ARCH, as elf_header prints them.
elf_machine() {
  case $1 in
    x86_64) echo "2 1 62" ;;
    aarch64) echo "2 1 183" ;;
    arm) echo "1 1 40" ;;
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
  [[ -x router/build.sh ]] ||
    die "no build/router-<arch>/kelod for ${missing[*]}, and no router/build.sh to build it"
  echo "release: building kelod for ${missing[*]}" >&2
  router/build.sh "${missing[@]}"
fi
for a in "${arches[@]}"; do
  bin=build/router-$a/kelod
  [[ -f $bin ]] || die "$bin is missing"
  [[ $(elf_header "$bin") == "$(elf_machine "$a")" ]] ||
    die "$bin is not a kelod for $a (ELF class, byte order, machine: $(elf_header "$bin"))"
done

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
pkg_version=$version-r$PKG_RELEASE
tools=${KELOD_OPENWRT_TOOLS:-}
if [[ -z $tools ]]; then
  tools=$(router/openwrt-tools.sh) || die "router/openwrt-tools.sh failed"
fi
[[ -x $tools/bin/apk ]] || die "no apk in $tools/bin"
if (($(id -u) != 0)) && ! unshare --user --map-root-user true 2>/dev/null; then
  die "run as root: this user cannot map itself to root in a user namespace, and the .apk must record root as every file's owner"
fi

# tar_gz DIR OUT NAME...: a gzip-compressed tar of DIR's NAMEs, root:root,
# sorted, every time stamp the release's.
tar_gz() {
  local dir=$1 out=$2
  shift 2
  tar -C "$dir" --format=gnu --sort=name --owner=0 --group=0 --numeric-owner \
    --mtime="@$epoch" -cf - "$@" | gzip -9n >"$out"
}

# stage_cpu ARCH: stages what every package of ARCH's build holds, once:
#   $stage/$ARCH/files     the installed files, with their modes
#   $stage/$ARCH/apk       the same and apk's lib/apk/packages/kelod.*
#   $stage/$ARCH/data.tar.gz   the .ipk's data
stage_cpu() {
  local dir=$stage/$1 meta
  install -d -m 0755 "$dir/files" "$dir/files/usr" "$dir/files/usr/sbin" \
    "$dir/files/etc" "$dir/files/etc/init.d" "$dir/files/etc/config"
  install -m 0755 "build/router-$1/kelod" "$dir/files/usr/sbin/kelod"
  install -m 0755 packaging/openwrt/kelod.init "$dir/files/etc/init.d/kelod"
  install -m 0644 packaging/openwrt/kelod.config "$dir/files/etc/config/kelod"
  tar_gz "$dir/files" "$dir/data.tar.gz" .
  # As OpenWrt's packages: the list of the installed files, where OpenWrt's
  # install scripts find the init script, and the conffiles.
  cp -a "$dir/files" "$dir/apk"
  meta=$dir/apk/lib/apk/packages
  install -d -m 0755 "$dir/apk/lib" "$dir/apk/lib/apk" "$meta"
  (cd "$dir/files" && find . -type f -printf '/%P\n' | LC_ALL=C sort) >"$meta/kelod.list"
  echo /etc/config/kelod >"$meta/kelod.conffiles"
  echo "/etc/config/kelod $(sha256sum <"$dir/files/etc/config/kelod" | cut -d' ' -f1)" \
    >"$meta/kelod.conffiles_static"
  chmod 0644 "$meta"/*
  find "$dir/apk" -exec touch -h -d "@$epoch" {} +
  # As root too: a TMPDIR with the set-group-ID bit gives its own group.
  if (($(id -u) == 0)); then chown -R 0:0 "$dir/apk"; fi
}

# OpenWrt's install scripts for every package (include/package-pack.mk):
# the shared default_postinst / default_prerm of /lib/functions.sh do the
# work. For the .ipk:
scripts=$stage/scripts
mkdir -p "$scripts/ipk"
cat >"$scripts/ipk/postinst" <<'EOF'
#!/bin/sh
[ "${IPKG_NO_SCRIPT}" = "1" ] && exit 0
[ -s ${IPKG_INSTROOT}/lib/functions.sh ] || exit 0
. ${IPKG_INSTROOT}/lib/functions.sh
default_postinst $0 $@
EOF
cat >"$scripts/ipk/prerm" <<'EOF'
#!/bin/sh
[ -s ${IPKG_INSTROOT}/lib/functions.sh ] || exit 0
. ${IPKG_INSTROOT}/lib/functions.sh
default_prerm $0 $@
EOF
echo /etc/config/kelod >"$scripts/ipk/conffiles"
# For the .apk:
cat >"$scripts/post-install" <<'EOF'
#!/bin/sh
[ "${IPKG_NO_SCRIPT}" = "1" ] && exit 0
[ -s ${IPKG_INSTROOT}/lib/functions.sh ] || exit 0
. ${IPKG_INSTROOT}/lib/functions.sh
export root="${IPKG_INSTROOT}"
export pkgname="kelod"
add_group_and_user
default_postinst
EOF
{ echo '#!/bin/sh'; echo 'export PKG_UPGRADE=1'; sed 1d "$scripts/post-install"; } \
  >"$scripts/post-upgrade"
cat >"$scripts/pre-deinstall" <<'EOF'
#!/bin/sh
[ -s ${IPKG_INSTROOT}/lib/functions.sh ] || exit 0
. ${IPKG_INSTROOT}/lib/functions.sh
export root="${IPKG_INSTROOT}"
export pkgname="kelod"
default_prerm
EOF
# After removal (the service stopped and disabled by the removal script
# above, the package's files gone), what kelod made outside the package
# goes too: the downloaded plug-in, its checksum and the cached binding
# under the package root, the run log, the serial and model files, the
# pid file and the plug-in's work directory, and the package's own
# configuration that an upgrade set beside a changed one (kelod-opkg,
# kelod.apk-new). /etc/config/kelod stays when it was changed, as the
# package managers keep it. opkg runs this script on
# an upgrade too (with "upgrade"), apk only on removal; an image build
# (IPKG_INSTROOT) has nothing of a running kelod.
cat >"$scripts/purge" <<'EOF'
[ -z "${IPKG_INSTROOT}" ] || exit 0
[ "${PKG_UPGRADE}" != "1" ] || exit 0
pkg_root=$(uci -q get kelod.main.pkg_root)
case $pkg_root in
	/?*) ;;
	*) pkg_root=/root/.pkg/kelo ;;
esac
pkg_root=$(echo "$pkg_root" | sed 's:/*$::')
# The stop is under way: wait (at most 15 s) for kelod and the run log's
# reader to end, so that neither writes a file after it is removed.
n=0
while [ $n -lt 15 ] && { pgrep -x kelod || pgrep -f run_logged; } >/dev/null 2>&1; do
	sleep 1
	n=$((n + 1))
done
cache=$pkg_root/app/cache
rm -f "$cache/kelo.tar.gz" "$cache/kelo.tar.gz.tmp" "$cache/kelo.tar.gz.md5" \
	"$cache/kelo.tar.gz.md5.new" "$cache/activate_status" \
	"$cache/activate_status.new" "$pkg_root/log/run.log" "$pkg_root/log/run.log.new" \
	/usr/sbin/kelo/.sn /var/model /var/run/keloplugin.pid /tmp/.kelo_whoami.txt \
	/etc/config/kelod-opkg /etc/config/kelod.apk-new
rm -rf /tmp/kelo
# The directories kelod made, where nothing else lies in them.
rmdir "$cache" "$pkg_root/app" "$pkg_root/log" "$pkg_root" /usr/sbin/kelo 2>/dev/null
[ "$pkg_root" != /root/.pkg/kelo ] || rmdir /root/.pkg 2>/dev/null
exit 0
EOF
# shellcheck disable=SC2016  # $1 is the package manager's, on the router
{ echo '#!/bin/sh'; echo '[ "$1" = "remove" ] || exit 0'; cat "$scripts/purge"; } \
  >"$scripts/ipk/postrm"
{ echo '#!/bin/sh'; cat "$scripts/purge"; } >"$scripts/post-deinstall"
chmod 0644 "$scripts/ipk/conffiles"
chmod 0755 "$scripts/ipk/postinst" "$scripts/ipk/prerm" "$scripts/ipk/postrm" \
  "$scripts"/p*

# ipk_pack ARCH PKGARCH OUT: an .ipk as OpenWrt's ipkg-build writes it: a
# gzip-compressed tar of ./debian-binary, ./data.tar.gz, ./control.tar.gz.
ipk_pack() {
  local dir=$stage/$1 pkgarch=$2 out=$3 ctl=$stage/$1/ipk-$2
  rm -rf "$ctl"
  cp -a "$scripts/ipk" "$ctl"
  {
    echo "Package: kelod"
    echo "Version: $pkg_version"
    echo "Depends: $PKG_DEPENDS"
    echo "License: $PKG_LICENSE"
    echo "Section: $PKG_SECTION"
    echo "Architecture: $pkgarch"
    # As OpenWrt's ipkg-build: the bytes of data.tar.gz. opkg wants that
    # much room on the overlay, whose file system (JFFS2, UBIFS) compresses
    # what it stores; the unpacked bytes would refuse a router where the
    # package fits.
    echo "Installed-Size: $(stat -c %s "$dir/data.tar.gz")"
    echo "Description:  $PKG_DESCRIPTION"
  } >"$ctl/control"
  chmod 0644 "$ctl/control"
  mkdir -p "$ctl.outer"
  tar_gz "$ctl" "$ctl.outer/control.tar.gz" .
  cp "$dir/data.tar.gz" "$ctl.outer/data.tar.gz"
  echo 2.0 >"$ctl.outer/debian-binary"
  tar_gz "$ctl.outer" "$out" ./debian-binary ./data.tar.gz ./control.tar.gz
}

# as_root CMD...: runs CMD where the files this user staged are root's:
# as root they are; any other user runs CMD in a user namespace of its own
# that maps it to root (and nothing else), as fakeroot would.
as_root() {
  if (($(id -u) == 0)); then
    "$@"
  else
    unshare --user --map-root-user "$@"
  fi
}

# apk_pack ARCH PKGARCH OUT: an apk-tools v3 package made by `apk mkpkg`
# as OpenWrt makes it, with OpenWrt's post-install, post-upgrade and
# pre-deinstall scripts.
apk_pack() {
  # SOURCE_DATE_EPOCH: apk mkpkg dates the package and every file by it.
  # It records each file's owner and group by name, as it finds them:
  # as_root makes them root's whoever runs the release.
  SOURCE_DATE_EPOCH=$epoch as_root "$tools/bin/apk" mkpkg \
    --info "name:kelod" \
    --info "version:$pkg_version" \
    --info "description:$PKG_DESCRIPTION" \
    --info "arch:$2" \
    --info "license:$PKG_LICENSE" \
    --info "origin:kelod" \
    --info "depends:$PKG_DEPENDS" \
    --script "post-install:$scripts/post-install" \
    --script "post-upgrade:$scripts/post-upgrade" \
    --script "pre-deinstall:$scripts/pre-deinstall" \
    --script "post-deinstall:$scripts/post-deinstall" \
    --files "$stage/$1/apk" \
    --output "$3" >/dev/null || die "apk mkpkg failed for $2"
}

mkdir -p dist
rm -f dist/kelod-*.tar.gz dist/kelod_*.ipk dist/SHA256SUMS
rm -rf dist/apk
names=()
for a in "${arches[@]}"; do
  root=$stage/$a-tar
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
  stage_cpu "$a"
  for pkgarch in $(router_openwrt_arches "$a"); do
    name=kelod_${pkg_version}_$pkgarch.ipk
    ipk_pack "$a" "$pkgarch" "dist/$name"
    names+=("$name")
    name=apk/$pkgarch/kelod-$pkg_version.apk
    mkdir -p "dist/apk/$pkgarch"
    apk_pack "$a" "$pkgarch" "dist/$name"
    names+=("$name")
  done
done
(cd dist && sha256sum "${names[@]}" >SHA256SUMS)
for n in "${names[@]}"; do
  printf '%-50s %9d bytes\n' "dist/$n" "$(stat -c %s "dist/$n")"
done
echo dist/SHA256SUMS
