#!/usr/bin/env bash
# Installs what is missing, builds kelod with warnings as errors and runs
# every test: unit tests, whole-daemon tests in the router sandbox, the same
# whole-daemon tests with the static x86_64 kelod inside a router root of
# static busybox (router/root.sh), the init script and the packages
# under OpenWrt's own procd, opkg and apk in that root
# (router/openwrt-tools.sh), and the browser tests of the page; the MIPS
# router build, its scan for FPU instructions and the whole-daemon tests in
# an emulated mipsel router;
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
router/openwrt-tools.sh >/dev/null
# The soft-float MIPS build and root, and the emulated mipsel router
# (router/vm/image.sh) with its emulator: built in the background at the
# lowest priority while the tests that need none of them run, since on a
# fresh machine its toolchain and libraries take about twenty minutes of
# CPU. The mipsel build checks that kelod starts under qemu on the MT7628's
# 24KEc, which has no FPU; ctest then scans kelod and busybox for FPU
# instructions and runs the router-vm tests in the emulated router, alone
# on the machine, at the end. The whole-daemon tests under qemu-user are
# router/test.sh's, before a release (docs/tests.md).
(source router/lib.sh && source router/vm/lib.sh &&
  router_apt_install "$(vm_qemu_package mipsel)" squashfs-tools mtd-utils cpio \
    e2fsprogs make pkg-config)
mkdir -p build
mipsel_log=build/test-mipsel.log
echo "test.sh: building the mipsel router and its image in the background ($mipsel_log)" >&2
# In a process group of its own, which ends with this script.
setsid bash -c 'nice -n 19 router/root.sh mipsel && nice -n 19 router/vm/image.sh mipsel' \
  >"$mipsel_log" 2>&1 &
mipsel_pid=$!
trap 'kill -- "-$mipsel_pid" 2>/dev/null || true' EXIT
# Its tests wait for it.
mipsel_tests='^(router_vm_|router_mips_)'
ctest --preset ci -E "$mipsel_tests"
cmake --preset thread-safety >/dev/null
cmake --build --preset thread-safety
for preset in asan tsan; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done
scripts/fuzz.sh 30
if ! wait "$mipsel_pid"; then
  tail -n 40 "$mipsel_log" >&2
  echo "test.sh: the mipsel router build failed (log: $mipsel_log)" >&2
  exit 1
fi
ctest --preset ci -R "$mipsel_tests"
