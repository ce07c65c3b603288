#!/usr/bin/env bash
# Installs what is missing, builds kelod with warnings as errors and runs
# every test: unit tests, whole-daemon tests in the router sandbox, the same
# whole-daemon tests with the static x86_64 kelod inside a router root of
# static busybox (scripts/router-root.sh), the init script and the packages
# under OpenWrt's own procd, opkg and apk in that root
# (scripts/openwrt-tools.sh), and the browser tests of the page; the MIPS
# router build under qemu with a CPU without an FPU when its toolchain is
# cached;
# checks the locking rules with clang's thread-safety analysis (a compile of
# the daemon only);
# then the unit and whole-daemon tests again under AddressSanitizer + UBSan
# and under ThreadSanitizer (the asan and tsan test presets choose which),
# and each fuzz target for 30 s.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset ci >/dev/null
cmake --build --preset ci
scripts/router-root.sh x86_64
scripts/openwrt-tools.sh >/dev/null
ctest --preset ci
# The soft-float MIPS build under qemu with the MT7628's CPU model (24KEc,
# no FPU): only when its toolchain is in the machine's cache, since building
# it anew takes longer than a CI run can spare (README, "Router builds").
if scripts/router-toolchain-cached.sh mipsel; then
  scripts/router-test.sh mipsel
else
  echo "test.sh: no cached mipsel toolchain: the qemu tests of mipsel are left out" \
    "(scripts/router-test.sh mipsel builds it)" >&2
fi
cmake --preset thread-safety >/dev/null
cmake --build --preset thread-safety
for preset in asan tsan; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done
scripts/fuzz.sh 30
