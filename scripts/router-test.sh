#!/usr/bin/env bash
# router-test.sh [ARCH...]: runs the whole-daemon tests (CTest label `router`)
# with kelod inside each CPU's router root (default: all four), the foreign
# CPUs under qemu-user, once for each CPU model of the router SoCs the build
# serves (router_qemu_cpus: mipsel 24KEc; arm a Cortex-A9 without VFP and
# NEON, and a Cortex-A7; aarch64 Cortex-A53). As root on Debian 12.
#
# For each CPU it builds the static kelod (scripts/router-build.sh) and the
# root (scripts/router-root.sh), then runs the tests in that root. The
# foreign CPUs' programs run through binfmt_misc with Debian's
# qemu-user-static interpreters, registered with the F flag: the kernel
# opens the interpreter at registration, so the busybox applets that kelod
# spawns inside the root (where no qemu lies) run too. Prints the time and
# the result of each CPU; the exit status is that of the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=router-lib.sh
source scripts/router-lib.sh

[[ $(id -u) == 0 ]] || router_die "needs root"
arches=("$@")
((${#arches[@]})) || arches=("${ROUTER_ARCHES[@]}")
router_check_arches "${arches[@]}"

BINFMT=/proc/sys/fs/binfmt_misc

# The binfmt_misc entry name and Debian's registration line of ARCH's qemu.
binfmt_name() {
  case $1 in
    aarch64) echo qemu-aarch64 ;;
    arm) echo qemu-arm ;;
    mipsel) echo qemu-mipsel ;;
  esac
}

# binfmt_register ARCH: makes the kernel run ARCH's programs with qemu.
binfmt_register() {
  local name line flags
  name=$(binfmt_name "$1")
  router_apt_install qemu-user-static
  [[ -f $BINFMT/register ]] \
    || mount -t binfmt_misc binfmt_misc "$BINFMT" \
    || router_die "cannot mount binfmt_misc on $BINFMT"
  if [[ -f $BINFMT/$name ]]; then
    flags=$(sed -n 's/^flags: //p' "$BINFMT/$name")
    if grep -qx enabled "$BINFMT/$name" && [[ $flags == *F* ]]; then return; fi
    echo -1 >"$BINFMT/$name"  # registered without F (or disabled): again
  fi
  line=$(cat "/usr/lib/binfmt.d/$name.conf") \
    || router_die "qemu-user-static has no /usr/lib/binfmt.d/$name.conf"
  # Debian's flags, with F whatever they are.
  flags=${line##*:}
  [[ $flags == *F* ]] || line+=F
  printf '%s' "$line" >"$BINFMT/register"
}

cmake --preset release >/dev/null
status=0
summary=()
for arch in "${arches[@]}"; do
  started=$SECONDS
  [[ $arch == x86_64 ]] || binfmt_register "$arch"
  scripts/router-root.sh "$arch"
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
