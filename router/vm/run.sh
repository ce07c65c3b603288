#!/usr/bin/env bash
# router/vm/run.sh ARCH [--fresh] [--port N]
# router/vm/run.sh ARCH --test
#
# Boots an emulated router of ARCH with 64 MiB of RAM (mipsel: an
# MT7621-like 24Kc without FPU; armv6: an ARM1176; armv7: a Cortex-A7;
# armv7-novfp: a Cortex-A9 without VFP and NEON; aarch64: a Cortex-A53)
# with the files of router/vm/image.sh, made afresh first, and leaves you at
# its shell on the serial console. The release's .ipk of that CPU (dist/,
# made by router/release.sh for the CPU's router build when missing) is
# on the router's USB stick, unpacked in /tmp/usb: `opkg install
# /tmp/usb/kelod_*.ipk`. The flash keeps what you change from one run to the
# next (--fresh: an empty flash). The status page answers on
# http://127.0.0.1:N/ (default 7615). Ctrl-A X ends the emulator.
#
# --test runs router/vm/test_vm.py: kelod installed with opkg, started by
# procd, respawned, rebooted, reconfigured, upgraded and removed (and on
# mipsel no FPU instruction emulated, on armv7-novfp no VFP in the CPU);
# its figures land in build/router-<arch>/vm/test/figures.txt. CTest's
# router_vm_walk runs it on mipsel (scripts/test.sh); it exits 77 when the
# CPU's toolchain is not built.
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$(pwd -P)
# shellcheck source=../lib.sh
source router/lib.sh
# shellcheck source=lib.sh
source router/vm/lib.sh

arch=${1:-}
[[ -n $arch ]] || router_die "usage: $0 ARCH [--fresh] [--port N] | ARCH --test"
shift
vm_check_arch "$arch"
test=0 fresh=() port=7615
while (($#)); do
  case $1 in
    --test) test=1 ;;
    --fresh) fresh=(--fresh) ;;
    --port) port=${2:?}; shift ;;
    *) router_die "unknown option '$1'" ;;
  esac
  shift
done
[[ $(id -u) == 0 ]] || router_die "needs root (it builds the image)"
if ((test)) && ! router/toolchain-cached.sh "$(vm_build_arch "$arch")"; then
  echo "router/vm/run.sh: $(vm_build_arch "$arch")'s toolchain is not built" \
    "(router/build.sh $(vm_build_arch "$arch")): the walk is skipped" >&2
  exit 77  # CTest's "skipped"
fi
router_apt_install "$(vm_qemu_package "$arch")" python3 openssl clang-14 lld-14

router/vm/image.sh "$arch" >/dev/null
pkgarch=$(vm_pkgarch "$arch")
# release_ipk: the release's .ipk for this router, or nothing.
release_ipk() {
  local f
  for f in "$repo"/dist/kelod_*_"$pkgarch".ipk; do
    [[ -f $f ]] && { echo "$f"; return; }
  done
  return 0
}
ipk=$(release_ipk)
if [[ -z $ipk ]]; then
  router/release.sh "$(vm_build_arch "$arch")" >&2
  ipk=$(release_ipk)
  [[ -n $ipk ]] || router_die "router/release.sh made no .ipk for $pkgarch"
fi

if ((test)); then
  exec python3 router/vm/test_vm.py "$arch" "$ipk"
fi
usb=$repo/build/router-$arch/vm/usb
rm -rf "$usb"
mkdir -p "$usb"
cp "$ipk" "$usb/"
exec python3 router/vm/vm.py shell "$arch" "${fresh[@]}" --usb "$usb" --port "$port"
