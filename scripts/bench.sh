#!/usr/bin/env bash
# Builds the release preset and runs kelod's benchmarks in a router sandbox,
# printing each figure beside a reference measured in the same run. As root on
# Debian 12. Takes a few minutes; BENCH_* variables (see bench/run_bench.py)
# shorten it. BENCH_BUILD_DIR builds elsewhere than build/release.
set -euo pipefail
cd "$(dirname "$0")/.."

# What the benchmarks run besides what scripts/deps.sh installs (wrk too).
BENCH_PACKAGES=(curl binutils)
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

KELOD_BIN=$build/kelod KELOD_BENCH_BIN=$build/kelod_bench \
  tests/sandbox/run-in-sandbox python3 bench/run_bench.py
