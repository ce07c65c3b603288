#!/usr/bin/env bash
# Installs what is missing, builds kelod and runs every test: unit tests,
# whole-daemon tests in the router sandbox, and the browser tests of the page.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release
ctest --preset release
