# shellcheck shell=bash
# Sourced by the router scripts (after lib.sh), not run: builds a static
# busybox for a router CPU from Debian 12's busybox source with the router
# toolchain, as configured by a list of options (router/busybox.config for
# the router root; router/vm/ adds what a booting router needs).
#
# busybox is built once per CPU, busybox version and configuration, cached in
# $ROUTER_CACHE/<arch>/busybox-<version>-<config hash>/.

BUSYBOX_REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)

# busybox_build ARCH CONFIG: prints the cache directory holding ARCH's busybox
# configured by the option list CONFIG and its list of applet paths
# (busybox.links), building it the first time.
busybox_build() {
  local arch=$1 config=$2 src ver hash dir tmp triple tc
  src=$(router_source busybox) || router_die "no busybox source"
  ver=$(sed -n 's/^VERSION = //p; s/^PATCHLEVEL = //p; s/^SUBLEVEL = //p' \
    "$src/Makefile" | paste -sd.)
  tc=$(router_toolchain_build "$arch")
  # Its configuration and the toolchain (CPU flags, C library) make a build.
  hash=$({ cat "$config"; echo "${tc##*/}"; } | sha256sum | cut -c1-12)
  dir=$ROUTER_CACHE/$arch/busybox-$ver-$hash
  if [[ -x $dir/busybox && -s $dir/busybox.links ]]; then echo "$dir"; return; fi
  router_toolchain "$arch"
  triple=$(router_triple "$arch")
  tmp=$BUSYBOX_REPO/build/router-$arch/busybox-build-$hash
  rm -rf "$tmp"
  mkdir -p "$tmp"
  echo "router-root: building busybox $ver for $arch" >&2
  {
    # Every option off, then those of the list on; the options they bring
    # (a new applet's own features) take their defaults.
    make -C "$src" O="$tmp" allnoconfig
    grep '^CONFIG_' "$config" | sed 's/=.*//' | sort -u >"$tmp/.listed"
    grep -vwFf "$tmp/.listed" "$tmp/.config" >"$tmp/.config.off" || true
    grep '^CONFIG_' "$config" | cat "$tmp/.config.off" - >"$tmp/.config"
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
      || router_die "busybox: '$line' of $config was not taken"
  done <"$config"
  ! readelf -lW "$tmp/busybox" | grep -q 'INTERP' \
    || router_die "busybox for $arch is not statically linked"
  if [[ $arch == mipsel ]]; then
    "$BUSYBOX_REPO/router/mips-fpu-scan.sh" "$tmp/busybox" || router_die "busybox for $arch holds FPU instructions"
  fi
  rm -rf "$dir"
  mkdir -p "$dir"
  install -m 0755 "$tmp/busybox" "$dir/busybox"
  "$tc/bin/$triple-strip" "$dir/busybox"
  cp "$tmp/busybox.links" "$tmp/.config" "$dir/"
  rm -rf "$tmp" "$tmp.log"
  echo "$dir"
}

