#!/usr/bin/env bash
# router/root.sh [ARCH...]: makes build/router-<arch>/root for each router CPU
# (default: all four), an otherwise empty root file system like a router's:
#
#   bin/busybox and its applet links in /bin, /sbin, /usr/bin, /usr/sbin
#       (static, from Debian 12's busybox source, configured by
#       router/busybox.config)
#   usr/sbin/kelod  the static kelod of router/build.sh
#   etc/hosts, etc/resolv.conf, etc/ssl/certs/ca-certificates.crt
#   the mount points proc sys dev tmp run var root
#
# No C library or other shared library lies in it: every program in it is
# static. The whole-daemon tests fill the mount points and the CA bundle with
# those of their sandbox (tests/sandbox/run-in-router-root).
#
# busybox is built once per CPU, busybox version and configuration, cached in
# $ROUTER_CACHE/<arch>/busybox-<version>-<config hash>/.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd -P)
# shellcheck source=lib.sh
source router/lib.sh

[[ $(id -u) == 0 ]] || router_die "needs root (it installs Debian packages)"
arches=("$@")
((${#arches[@]})) || arches=("${ROUTER_ARCHES[@]}")
router_check_arches "${arches[@]}"

# shellcheck source=busybox.sh
source router/busybox.sh

# make_root ARCH
make_root() {
  local arch=$1 bb out root kelod link
  bb=$(busybox_build "$arch" "$repo/router/busybox.config")
  router/build.sh "$arch"
  kelod=$repo/build/router-$arch/kelod
  [[ -x $kelod ]] || router_die "router/build.sh made no $kelod"
  ! readelf -lW "$kelod" | grep -q 'INTERP' \
    || router_die "$kelod is not statically linked"
  out=$repo/build/router-$arch
  root=$out/root
  rm -rf "$root"
  mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,etc/ssl/certs}
  mkdir -p "$root"/{proc,sys,dev,tmp,run,var,root}
  chmod 1777 "$root/tmp"
  chmod 0700 "$root/root"
  install -m 0755 "$bb/busybox" "$root/bin/busybox"
  # The applets where busybox installs them (ip in /sbin, pgrep in /usr/bin
  # ...), each a link to /bin/busybox as on a router.
  while IFS= read -r link; do
    [[ -n $link && $link != /bin/busybox ]] || continue
    ln -sfn /bin/busybox "$root$link"
  done <"$bb/busybox.links"
  install -m 0755 "$kelod" "$root/usr/sbin/kelod"
  printf '127.0.0.1\tlocalhost\n::1\tlocalhost\n' >"$root/etc/hosts"
  printf 'nameserver 127.0.0.1\n' >"$root/etc/resolv.conf"
  # Filled with the sandbox's test CA by the tests.
  : >"$root/etc/ssl/certs/ca-certificates.crt"
  echo "router-root: $root"
}

for arch in "${arches[@]}"; do
  make_root "$arch"
done
