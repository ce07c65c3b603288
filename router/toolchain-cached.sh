#!/usr/bin/env bash
# router/toolchain-cached.sh ARCH: exits 0 when ARCH's router toolchain
# (router/toolchain.sh) is in the cache, so that using it builds
# nothing but kelod and its libraries; 1 when it would be built first.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=lib.sh
source router/lib.sh
router_check_arches "$1"
[[ -f $(router_toolchain_dir "$1")/.done ]]
