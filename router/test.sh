#!/usr/bin/env bash
# router/test.sh [ARCH...]: runs the whole-daemon tests (CTest label `router`)
# with kelod inside each CPU's router root (default: all four), the foreign
# CPUs under qemu-user, once for each CPU model of the router SoCs the build
# serves (router_qemu_cpus: mipsel 24KEc; arm a Cortex-A9 without VFP and
# NEON, and a Cortex-A7; aarch64 Cortex-A53). As root on Debian 12.
#
# For each CPU it builds the static kelod (router/build.sh) and the
# root (router/root.sh), then runs the tests in that root. The
# foreign CPUs' programs run through binfmt_misc with Debian's
# qemu-user-static interpreters, registered with the F flag: the kernel
# opens the interpreter at registration, so the busybox applets that kelod
# spawns inside the root (where no qemu lies) run too; the host's own
# entries come back at the end. Prints the time and
# the result of each CPU; the exit status is that of the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=lib.sh
source router/lib.sh

[[ $(id -u) == 0 ]] || router_die "needs root"
arches=("$@")
((${#arches[@]})) || arches=("${ROUTER_ARCHES[@]}")
router_check_arches "${arches[@]}"

cmake --preset release >/dev/null
status=0
summary=()
for arch in "${arches[@]}"; do
  started=$SECONDS
  [[ $arch == x86_64 ]] || router_binfmt_register "$arch"
  router/root.sh "$arch"
  built=$((SECONDS - started))
  cpus=$(router_qemu_cpus "$arch")
  # QEMU_CPU picks the CPU model of every emulated program: kelod and the
  # busybox applets it starts inherit it.
  for cpu in ${cpus:-native}; do
    started=$SECONDS
    result=passed
    if [[ $cpu == native ]]; then
      KELOD_ROUTER_ROOT=$PWD/build/router-$arch/root \
        nice ctest --preset release -L '^router$' --output-on-failure || result=FAILED
    else
      KELOD_ROUTER_ROOT=$PWD/build/router-$arch/root QEMU_CPU=$cpu \
        KELOD_TRACEBACK_AFTER=240 nice ctest --preset release -L '^router$' --output-on-failure || result=FAILED
    fi
    [[ $result == passed ]] || ((status)) || status=1
    summary+=("$arch ($cpu): tests $result in $((SECONDS - started)) s (root and kelod made in $built s)")
  done
done
printf 'router-test: %s\n' "${summary[@]}"
exit "$status"
