#!/usr/bin/env bash
# Builds the release preset and runs kelod's benchmarks in a router sandbox,
# printing each figure beside a reference measured in the same run. As root on
# Debian 12. Takes a few minutes; BENCH_* variables (see bench/run_bench.py)
# shorten it. BENCH_BUILD_DIR builds elsewhere than build/release.
set -euo pipefail
cd "$(dirname "$0")/.."

# What the benchmarks run besides what scripts/deps.sh installs (wrk too);
# busybox gives the static build's pgrep, as on a router.
BENCH_PACKAGES=(curl binutils busybox)
scripts/deps.sh
missing=()
for p in "${BENCH_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' \
    || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "bench: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

build=${BENCH_BUILD_DIR:-build/release}
if [[ $build == build/release ]]; then
  cmake --preset release >/dev/null
else
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target kelod kelod_bench
build=$(cd "$build" && pwd)

# The static router build of x86_64 (its libraries come from the cache, so
# this is quick after the first run) is measured beside the dynamic one; the
# sizes of the other CPUs' builds are shown when they have been built.
scripts/router-build.sh x86_64
router=$PWD/build/router-x86_64
routerBins=()
for bin in build/router-*/kelod; do
  arch=${bin#build/router-}
  arch=${arch%/kelod}
  [[ $arch == *-* ]] && continue  # a variant build (router-x86_64-openssl)
  routerBins+=("$arch=$PWD/$bin")
done

KELOD_BIN=$build/kelod KELOD_BENCH_BIN=$build/kelod_bench \
  KELOD_STATIC_BIN=$router/kelod KELOD_STATIC_BENCH_BIN=$router/kelod_bench \
  KELOD_ROUTER_BINS="${routerBins[*]}" \
  tests/sandbox/run-in-sandbox python3 bench/run_bench.py
