#!/usr/bin/env bash
# router/test.sh [ARCH...]: runs the whole-daemon tests with each CPU's
# kelod (default: all four builds) as a router runs it: in an emulated
# router with a real kernel (router/vm/, CTest label `router-vm`) where one
# stands for the CPU, and inside the build's router root (CTest label
# `router`) under qemu-user for what no emulated router serves. As root on
# Debian 12.
#
#   x86_64   the root, natively
#   mipsel   the mipsel router (24Kc)
#   arm      the armv6 (ARM1176), armv7 (Cortex-A7) and armv7-novfp
#            (Cortex-A9 without VFP and NEON) routers; under qemu-user the
#            ARM926 of ARMv5 routers, which no emulated router has
#   aarch64  the aarch64 router (Cortex-A53)
#
# Every router test runs in the emulated routers, so qemu-user runs them
# only for the CPUs no emulated router stands for.
#
# For each CPU it builds the static kelod (router/build.sh), the root
# (router/root.sh) and each router's image (router/vm/image.sh). The
# foreign CPUs' programs run through binfmt_misc with Debian's
# qemu-user-static interpreters, registered with the F flag: the kernel
# opens the interpreter at registration, so the busybox applets that kelod
# spawns inside the root (where no qemu lies) run too; the host's own
# entries come back at the end. Prints the time and the result of each run;
# the exit status is that of the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=lib.sh
source router/lib.sh
# shellcheck source=vm/lib.sh
source router/vm/lib.sh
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
  guests=$(vm_guests "$arch")
  # QEMU_CPU picks the CPU model of every emulated program: kelod and the
  # busybox applets it starts inherit it.
  cpus=$(router_qemu_cpus "$arch")
  [[ $arch != x86_64 ]] || cpus=native
  for cpu in $cpus; do
    # An emulated router of this CPU runs every router test.
    case " $guests " in *":$cpu "*) continue ;; esac
    started=$SECONDS
    result=passed
    if [[ $cpu == native ]]; then
      KELOD_ROUTER_ROOT=$PWD/build/router-$arch/root \
        nice ctest --preset release -L '^router$' --output-on-failure || result=FAILED
    else
      KELOD_ROUTER_ROOT=$PWD/build/router-$arch/root QEMU_CPU=$cpu \
        KELOD_TRACEBACK_AFTER=240 nice ctest --preset release -L '^router$' \
        --output-on-failure || result=FAILED
    fi
    [[ $result == passed ]] || ((status)) || status=1
    summary+=("$arch ($cpu, qemu-user): tests $result in $((SECONDS - started)) s (root and kelod made in $built s)")
  done
  for guest in $guests; do
    vm=${guest%%:*}
    started=$SECONDS
    result=passed
    router/vm/image.sh "$vm" >/dev/null
    router_apt_install "$(vm_qemu_package "$vm")"
    KELOD_VM_ARCH=$vm nice ctest --preset release -L '^router-vm$' --output-on-failure ||
      result=FAILED
    [[ $result == passed ]] || ((status)) || status=1
    summary+=("$arch (emulated $vm router): tests $result in $((SECONDS - started)) s")
  done
done
printf 'router-test: %s\n' "${summary[@]}"
exit "$status"
