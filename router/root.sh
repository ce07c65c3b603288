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

BUSYBOX_CONFIG=$repo/router/busybox.config

# busybox_build ARCH: prints the cache directory holding ARCH's busybox and
# its list of applet paths (busybox.links), building it the first time.
busybox_build() {
  local arch=$1 src ver hash dir tmp triple tc
  src=$(router_source busybox) || router_die "no busybox source"
  ver=$(sed -n 's/^VERSION = //p; s/^PATCHLEVEL = //p; s/^SUBLEVEL = //p' \
    "$src/Makefile" | paste -sd.)
  tc=$(router_toolchain_build "$arch")
  # Its configuration and the toolchain (CPU flags, C library) make a build.
  hash=$({ cat "$BUSYBOX_CONFIG"; echo "${tc##*/}"; } | sha256sum | cut -c1-12)
  dir=$ROUTER_CACHE/$arch/busybox-$ver-$hash
  if [[ -x $dir/busybox && -s $dir/busybox.links ]]; then echo "$dir"; return; fi
  router_toolchain "$arch"
  triple=$(router_triple "$arch")
  tmp=$repo/build/router-$arch/busybox-build
  rm -rf "$tmp"
  mkdir -p "$tmp"
  echo "router-root: building busybox $ver for $arch" >&2
  {
    # Every option off, then those of the list on; the options they bring
    # (a new applet's own features) take their defaults.
    make -C "$src" O="$tmp" allnoconfig
    grep '^CONFIG_' "$BUSYBOX_CONFIG" | sed 's/=.*//' | sort -u >"$tmp/.listed"
    grep -vwFf "$tmp/.listed" "$tmp/.config" >"$tmp/.config.off" || true
    grep '^CONFIG_' "$BUSYBOX_CONFIG" | cat "$tmp/.config.off" - >"$tmp/.config"
    yes '' | make -C "$tmp" oldconfig
    # The router toolchain's clang for the target, the machine's gcc for
    # the build's own helper programs.
    make -C "$tmp" CROSS_COMPILE="$tc/bin/$triple-" CC="$tc/bin/$triple-cc" \
      HOSTCC=gcc -j2 busybox busybox.links
  } >"$tmp.log" 2>&1 || { tail -n 30 "$tmp.log" >&2; router_die "busybox build for $arch failed (log: $tmp.log)"; }
  # Whatever the list asks for must have been taken.
  local line
  while IFS= read -r line; do
    [[ $line == CONFIG_* ]] || continue
    grep -qxF "$line" "$tmp/.config" \
      || router_die "busybox: '$line' of $BUSYBOX_CONFIG was not taken"
  done <"$BUSYBOX_CONFIG"
  ! readelf -lW "$tmp/busybox" | grep -q 'INTERP' \
    || router_die "busybox for $arch is not statically linked"
  if [[ $arch == mipsel ]]; then
    router/mips-fpu-scan.sh "$tmp/busybox" || router_die "busybox for $arch holds FPU instructions"
  fi
  rm -rf "$dir"
  mkdir -p "$dir"
  install -m 0755 "$tmp/busybox" "$dir/busybox"
  "$tc/bin/$triple-strip" "$dir/busybox"
  cp "$tmp/busybox.links" "$tmp/.config" "$dir/"
  rm -rf "$tmp" "$tmp.log"
  echo "$dir"
}

# make_root ARCH
make_root() {
  local arch=$1 bb out root kelod link
  bb=$(busybox_build "$arch")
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
