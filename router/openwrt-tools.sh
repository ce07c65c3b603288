#!/usr/bin/env bash
# router/openwrt-tools.sh [--print]
#
# Builds OpenWrt's own service manager, system log, configuration system and
# package managers (procd, ubusd and ubus, logd and logread, uci, jshn,
# jsonfilter, opkg, apk-tools v3) for this machine from the pinned sources in
# the third-party folder (KELOD_THIRD_PARTY, default ../shared/third_party
# beside the checkout), with that folder's build.sh, and prints the
# directory they were installed into:
#
#   $KELOD_OPENWRT_CACHE/<hash>/{bin,sbin,lib,share}
#     (KELOD_OPENWRT_CACHE defaults to /var/cache/kelod-openwrt; <hash> is
#     taken over the tarballs and build.sh, so a new pin builds afresh and an
#     unchanged one is built once per machine)
#
# It installs the Debian packages build.sh needs first. release.sh takes
# `apk mkpkg` from here; the procd and package tests build their router root
# from here. With --print it only prints the directory, and fails when it
# has not been built.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=router/lib.sh
source router/lib.sh

tp=${KELOD_THIRD_PARTY:-$(pwd -P)/../shared/third_party}
[[ -x $tp/build.sh ]] || router_die "no build.sh in '$tp' (set KELOD_THIRD_PARTY)"
tp=$(cd "$tp" && pwd -P)
cache=${KELOD_OPENWRT_CACHE:-/var/cache/kelod-openwrt}

hash=$(cd "$tp" && sha256sum build.sh ./*.tar.gz | sha256sum | cut -c1-16)
prefix=$cache/$hash
# The components build.sh installs, each leaving a stamp.
built() {
  local n
  n=$(find "$prefix/.tp-stamps" -maxdepth 1 -type f 2>/dev/null | wc -l)
  ((n == $(find "$tp" -maxdepth 1 -name '*.tar.gz' | wc -l))) &&
    [[ -x $prefix/bin/apk && -x $prefix/sbin/procd ]]
}

if [[ ${1:-} == --print ]]; then
  built || { echo "openwrt-tools: not built yet (run router/openwrt-tools.sh)" >&2; exit 1; }
  echo "$prefix"
  exit 0
fi
(($# == 0)) || router_die "usage: $0 [--print]"

if ! built; then
  [[ $(id -u) == 0 ]] || router_die "needs root (it installs Debian packages)"
  router_apt_install gcc make cmake pkg-config libjson-c-dev meson ninja-build \
    zlib1g-dev libssl-dev
  mkdir -p "$prefix"
  t0=$(date +%s)
  TP_NICE="nice -n 10" "$tp/build.sh" "$prefix" >&2 ||
    router_die "build.sh failed"
  echo "openwrt-tools: built in $(($(date +%s) - t0)) s" >&2
  built || router_die "build.sh left $prefix incomplete"
fi
echo "$prefix"
