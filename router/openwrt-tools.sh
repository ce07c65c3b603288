#!/usr/bin/env bash
# router/openwrt-tools.sh [--print]
#
# Builds OpenWrt's own service manager, system log, configuration system and
# package managers (procd, ubusd and ubus, logd and logread, uci, jshn,
# jsonfilter, opkg, apk-tools v3) for this machine from their pinned
# sources, and prints the directory they were installed into:
#
#   $KELOD_OPENWRT_CACHE/<hash>/{bin,sbin,lib,share}
#     (KELOD_OPENWRT_CACHE defaults to /var/cache/kelod-openwrt; <hash> is
#     taken over the source tarballs and the build script, so a new pin
#     builds afresh and an unchanged one is built once per machine)
#
# The sources, NAME-<commit>.tar.gz beside a build.sh that builds them, come
# from the first of:
#   - the folder KELOD_THIRD_PARTY names;
#   - ../shared/third_party beside the checkout;
#   - the repositories of router/openwrt-tools.pins, fetched by their pinned
#     commits into $KELOD_OPENWRT_CACHE/sources-<hash of the pins> once,
#     each tree checked against its pinned checksum, and built with
#     router/openwrt-tools-build.sh.
#
# It installs the Debian packages the build needs first. release.sh takes
# `apk mkpkg` from here; the procd and package tests build their router root
# from here. With --print it only prints the directory, and fails when it
# has not been built.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=router/lib.sh
source router/lib.sh

cache=${KELOD_OPENWRT_CACHE:-/var/cache/kelod-openwrt}
pins=router/openwrt-tools.pins
beside=$(pwd -P)/../shared/third_party
fetched=$cache/sources-$(sha256sum <"$pins" | cut -c1-16)

# fetch_sources DIR: the sources of $pins, fetched and checked, into DIR
# (made only when every one checks out); else prints why not.
fetch_sources() {
  local dir=$1 tmp name repo commit sum got
  command -v git >/dev/null || { echo "git is not installed"; return 1; }
  tmp=$(mktemp -d)
  while read -r name repo commit sum; do
    [[ -n $name && $name != \#* ]] || continue
    echo "openwrt-tools: fetching $name $commit from $repo" >&2
    git init -q "$tmp/$name"
    if ! git -C "$tmp/$name" fetch -q --depth 1 "$repo" "$commit" 2>"$tmp/err"; then
      echo "cannot fetch $name $commit from $repo: $(tail -n 1 "$tmp/err")"
      rm -rf "$tmp"
      return 1
    fi
    git -C "$tmp/$name" archive --prefix="$name/" "$commit" >"$tmp/$name.tar"
    got=$(sha256sum <"$tmp/$name.tar" | cut -d' ' -f1)
    if [[ $got != "$sum" ]]; then
      echo "$name $commit from $repo is not the pinned tree (sha256 $got, pinned $sum)"
      rm -rf "$tmp"
      return 1
    fi
    gzip -n <"$tmp/$name.tar" >"$tmp/$name-${commit:0:7}.tar.gz"
  done <"$pins"
  install -m 0755 router/openwrt-tools-build.sh "$tmp/build.sh"
  rm -rf "$dir"
  mkdir -p "$dir"
  mv "$tmp"/*.tar.gz "$tmp/build.sh" "$dir/"
  rm -rf "$tmp"
}

if [[ -n ${KELOD_THIRD_PARTY:-} ]]; then
  tp=$KELOD_THIRD_PARTY
  [[ -x $tp/build.sh ]] || router_die "KELOD_THIRD_PARTY names '$tp', which has no build.sh"
elif [[ -x $beside/build.sh ]]; then
  tp=$beside
else
  tp=$fetched
fi

# The directory the tools are (to be) built into, once the sources are there.
prefix_of() {
  local hash
  hash=$(cd "$tp" && sha256sum build.sh ./*.tar.gz | sha256sum | cut -c1-16)
  echo "$cache/$hash"
}
# The components build.sh installs, each leaving a stamp.
built() {
  local n
  [[ -x $tp/build.sh ]] || return 1
  n=$(find "$prefix/.tp-stamps" -maxdepth 1 -type f 2>/dev/null | wc -l)
  ((n == $(find "$tp" -maxdepth 1 -name '*.tar.gz' | wc -l))) &&
    [[ -x $prefix/bin/apk && -x $prefix/sbin/procd ]]
}

prefix=
[[ ! -x $tp/build.sh ]] || prefix=$(prefix_of)
if [[ ${1:-} == --print ]]; then
  built || { echo "openwrt-tools: not built yet (run router/openwrt-tools.sh)" >&2; exit 1; }
  echo "$prefix"
  exit 0
fi
(($# == 0)) || router_die "usage: $0 [--print]"

if ! built; then
  [[ $(id -u) == 0 ]] || router_die "needs root (it installs Debian packages)"
  if [[ ! -x $tp/build.sh ]]; then
    mkdir -p "$cache"
    why=$(fetch_sources "$tp") ||
      router_die "the OpenWrt tools' sources are missing: no ../shared/third_party beside the checkout, no KELOD_THIRD_PARTY, and fetching them by router/openwrt-tools.pins failed: $why"
    prefix=$(prefix_of)
  fi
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
