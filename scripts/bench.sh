#!/usr/bin/env bash
# scripts/bench.sh [--arch ARCH]
#
# Builds the release preset and runs kelod's benchmarks in a router sandbox,
# printing each figure beside a reference measured in the same run. As root on
# Debian 12. Takes a few minutes; BENCH_* variables (see bench/run_bench.py)
# shorten it. BENCH_BUILD_DIR builds elsewhere than build/release.
#
# --arch ARCH (a router CPU of router/lib.sh other than this
# machine's) instead runs that CPU's router build under qemu-user with its
# SoC's CPU model (mipsel 24KEc, arm cortex-a7, aarch64 cortex-a53),
# beside the busybox applets of the same CPU's router root under the same
# qemu: MD5 beside `busybox md5sum`, the log view beside `busybox wc -l`,
# and the daemon, started through binfmt_misc, for /api beside one busybox
# `pgrep` spawn and for the guest's own idle memory (qemu's is left out:
# bench/run_bench.py's guest_memory says how). It makes the root with
# router/root.sh ARCH first.
set -euo pipefail
cd "$(dirname "$0")/.."

arch=
while (($#)); do
  case $1 in
    --arch) arch=${2:?--arch needs a CPU}; shift 2 ;;
    --arch=*) arch=${1#--arch=}; shift ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench: unknown argument $1" >&2; exit 2 ;;
  esac
done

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

# The SoC CPU model qemu emulates for a router CPU.
socCpu() {
  case $1 in
    mipsel) echo 24KEc ;;
    arm) echo cortex-a7 ;;
    aarch64) echo cortex-a53 ;;
  esac
}

if [[ -n $arch ]]; then
  # shellcheck source=router/lib.sh
  . router/lib.sh
  router_check_arches "$arch"
  qemu=$(router_qemu "$arch")
  cpu=$(socCpu "$arch")
  [[ -n $qemu ]] || router_die "$arch is this machine's CPU: run it without --arch"
  [[ -n $cpu ]] || router_die "no SoC CPU model for $arch"
  router_apt_install qemu-user-static
  router_binfmt_register "$arch"
  router/root.sh "$arch"
  cmake --build "build/router-$arch" --target kelod kelod_bench
  KELOD_ARCH=$arch KELOD_ARCH_QEMU="$(command -v "$qemu") -cpu $cpu" \
    KELOD_ARCH_CPU=$cpu KELOD_ARCH_BIN=$PWD/build/router-$arch/kelod \
    KELOD_ARCH_BENCH_BIN=$PWD/build/router-$arch/kelod_bench \
    KELOD_ARCH_BUSYBOX=$PWD/build/router-$arch/root/bin/busybox \
    tests/sandbox/run-in-sandbox python3 bench/run_bench.py
  exit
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
router/root.sh x86_64
router=$PWD/build/router-x86_64
# The router root's busybox (Debian's own busybox has no pgrep applet).
export BENCH_BUSYBOX=${BENCH_BUSYBOX:-$router/root/bin/busybox}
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
