#!/usr/bin/env bash
# Runs kelod's main job here, for real: builds kelod and starts it inside a
# router sandbox against a stand-in vendor service over HTTPS and a stand-in
# plug-in package, with the status page forwarded to http://127.0.0.1:7615/
# on this machine. Keys trigger what the cloud and the user would do.
#
#   scripts/demo.sh           interactive; Ctrl-C stops everything
#   scripts/demo.sh --tour    a scripted walk through every action, checked
#                             against the status API; also used when standard
#                             input is not a terminal
#
# DEMO_PORT changes the port on this machine (default 7615); KELOD_BIN runs
# that binary instead of building one (the tests do). Nothing is left
# behind: the sandbox's processes, mounts and interfaces end with it, and the
# demo's directory under build/ is removed.
set -euo pipefail
cd "$(dirname "$0")/.."
port=${DEMO_PORT:-7615}
tour=0
[[ "${1:-}" == --tour || ! -t 0 ]] && tour=1

kelod=${KELOD_BIN:-}
if [[ -z $kelod ]]; then
  scripts/deps.sh
  cmake --preset release >/dev/null
  cmake --build --preset release --target kelod >/dev/null
  kelod=$PWD/build/release/kelod
fi

mkdir -p build
dir=$(mktemp -d "$PWD/build/demo.XXXXXX")
pids=()
cleanup() {
  trap - EXIT INT TERM
  exec 2>/dev/null  # no job-ended notices on the way out
  # SIGKILL: unshare ignores SIGTERM while it waits, and its death takes the
  # whole sandbox (every process, mount and interface) with it.
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

tests/sandbox/run-in-sandbox python3 demo/inside.py \
  --kelod "$kelod" --dir "$dir" &
pids+=($!)
for _ in $(seq 100); do [[ -S $dir/status.sock ]] && break; sleep 0.1; done
python3 demo/forward.py "$dir/status.sock" "$port" &
pids+=($!)

if ((tour)); then
  python3 demo/tour.py "$dir" "$port"
  exit
fi

cat <<MSG

  kelod runs in a router sandbox. Open http://127.0.0.1:$port/ in a browser
  (the status page; /api is its JSON, /api/log the merged log).

  Keys:  b  the user binds the router in the app     (badge turns 已绑定)
         u  the cloud asks for an update              (new version, relaunch)
         x  the user unbinds: the cloud's uninstall   (reset, 等待绑定)
         k  the plug-in dies                          (restarted within 5 s)
         q  or Ctrl-C: stop everything

MSG
while IFS= read -rsn1 key; do
  case $key in
    b) touch "$dir/action.bind" ;;
    u) touch "$dir/action.update" ;;
    x) touch "$dir/action.uninstall" ;;
    k) touch "$dir/action.kill" ;;
    q) break ;;
  esac
done
