#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing kelod
# need. One fixed list; apt-get update runs once, and only when something on
# the list is missing.
set -euo pipefail

PACKAGES=(
  # build
  g++ cmake ninja-build pkg-config
  libcurl4-openssl-dev libssl-dev libmicrohttpd-dev
  libgtest-dev nlohmann-json3-dev
  # the fuzz targets (scripts/fuzz.sh): clang++ with libFuzzer's runtime
  clang libclang-rt-14-dev
  # the router tools kelod runs, and the sandbox the tests run it in
  iproute2 procps tar gzip util-linux openssl ca-certificates
  # the router's shell and applets, for the init script's tests
  busybox
  # stand-in vendor service, whole-daemon tests, browser tests
  python3 chromium
  # load tests of the status port
  wrk
  # a Chinese font, so the page's screenshots show its text
  fonts-wqy-microhei
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' \
    || missing+=("$p")
done
# Node.js may come from elsewhere than Debian; only install it when absent.
command -v node >/dev/null && command -v npm >/dev/null || missing+=(nodejs npm)

if ((${#missing[@]})); then
  echo "deps: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
