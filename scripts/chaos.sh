#!/usr/bin/env bash
# chaos.sh [MINUTES] [SEED]: the static router kelod in its router root and
# sandbox, started as the init script starts it, against a random schedule
# of plug-in deaths, cloud flags, vendor faults, full disks, status pages,
# floods and kelod kills (tests/chaos/chaos.py says what and what it checks).
# MINUTES defaults to 3; SEED to a random one, printed, that replays the run.
# Ends with a summary table; exit status 1 on any violation.
#
#   CHAOS_NO_BUILD=1  use build/router-x86_64/root as it is
#
# Needs root. Builds the x86_64 router root first (router/root.sh,
# which uses the cached router toolchain when there is one).
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { echo "usage: $0 [MINUTES] [SEED]" >&2; exit 2; }
minutes=${1:-3}
seed=${2:-}
[[ $# -le 2 && $minutes =~ ^[0-9]+([.][0-9]+)?$ ]] || usage
[[ -z $seed || $seed =~ ^[0-9]+$ ]] || usage
[[ $(id -u) == 0 ]] || { echo "chaos.sh: needs root (the sandbox)" >&2; exit 2; }
[[ -n $seed ]] || seed=$((RANDOM * 32768 + RANDOM + 1))

if [[ ${CHAOS_NO_BUILD:-} != 1 ]]; then
  nice -n 10 router/root.sh x86_64 >&2
fi
export KELOD_ROUTER_ROOT=$PWD/build/router-x86_64/root
export CHAOS_MINUTES=$minutes CHAOS_SEED=$seed
exec tests/sandbox/run-in-router-root python3 tests/chaos/chaos.py
