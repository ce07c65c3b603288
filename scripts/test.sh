#!/usr/bin/env bash
# Installs what is missing, builds kelod with warnings as errors and runs
# every test: unit tests, whole-daemon tests in the router sandbox, the same
# whole-daemon tests with the static x86_64 kelod inside a router root of
# static busybox (router/root.sh), the init script and the packages
# under OpenWrt's own procd, opkg and apk in that root
# (router/openwrt-tools.sh), and the browser tests of the page; the MIPS
# router build, its scan for FPU instructions and the whole-daemon tests in
# an emulated mipsel router when its toolchain is cached;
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
router/root.sh x86_64
# The soft-float MIPS build and root too, when the MIPS toolchain is in this
# machine's cache (building it anew takes longer than a CI run can spare):
# the build checks that kelod starts under qemu on the MT7628's 24KEc, which
# has no FPU, and ctest scans kelod and busybox for FPU instructions. With
# them the emulated mipsel router (router/vm/image.sh) and its emulator, in
# which ctest runs the router-vm tests. The whole-daemon tests under
# qemu-user are router/test.sh's, before a release (docs/tests.md).
if router/toolchain-cached.sh mipsel; then
  router/root.sh mipsel
  router/vm/image.sh mipsel >/dev/null
  (source router/lib.sh && source router/vm/lib.sh &&
    router_apt_install "$(vm_qemu_package mipsel)")
else
  echo "test.sh: no cached mipsel toolchain: the mipsel build, its FPU scan and the" \
    "emulated router's tests are left out (router/root.sh mipsel builds it)" >&2
fi
router/openwrt-tools.sh >/dev/null
ctest --preset ci
cmake --preset thread-safety >/dev/null
cmake --build --preset thread-safety
for preset in asan tsan; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done
scripts/fuzz.sh 30
