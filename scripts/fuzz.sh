#!/usr/bin/env bash
# scripts/fuzz.sh [SECONDS]          each target for SECONDS (default 30)
# scripts/fuzz.sh --runs N [SECONDS] each target for N executions (or SECONDS,
#                                    whichever comes first)
# scripts/fuzz.sh ... TARGET ...     only those targets (e.g. log_line)
#
# Builds the libFuzzer targets of fuzz/ with clang++ (the "fuzz" preset, in
# build/fuzz) and runs each on a scratch copy of its seed corpus
# fuzz/corpus/<target>, so the inputs the fuzzer adds stay out of the repo.
# Two targets run at a time (FUZZ_JOBS). A target that fails leaves its
# input in build/fuzz/artifacts/ and its log in build/fuzz/logs/; the script
# then ends with status 1 after the summary. Replay a saved input with
# build/fuzz/<target>_fuzzer <file>.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=()
time=()
targets=()
while (($#)); do
  case $1 in
    --runs) runs=(-runs="$2"); shift 2 ;;
    --runs=*) runs=(-runs="${1#--runs=}"); shift ;;
    [0-9]*) time=(-max_total_time="$1"); shift ;;
    -h|--help) sed -n '2,13s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) targets+=("$1"); shift ;;
  esac
done
limit=("${runs[@]}" "${time[@]}")
((${#limit[@]})) || limit=(-max_total_time=30)
if ((${#targets[@]} == 0)); then
  for d in fuzz/corpus/*/; do targets+=("$(basename "$d")"); done
fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

dir=build/fuzz
rm -rf "$dir/work" "$dir/logs"
mkdir -p "$dir/work" "$dir/logs" "$dir/artifacts"

# Flags of one target beyond the limits. log_line's checks cost time for
# every line, and none of them needs long inputs (its collector keeps at most
# 31 lines, and its file is read in chunks of at most 128 bytes), so its
# inputs stay short.
targetFlags() {
  case $1 in
    log_line) echo -max_len=256 ;;
  esac
}

# Runs one target; its log holds libFuzzer's final statistics, its .rc the
# exit status, its .time the seconds it took.
fuzzOne() {
  local t=$1 work=$dir/work/$1 rc=0 start=$SECONDS
  cp -r "fuzz/corpus/$t" "$work"
  # shellcheck disable=SC2046
  "$dir/${t}_fuzzer" "${limit[@]}" $(targetFlags "$t") -print_final_stats=1 \
    -timeout=20 -artifact_prefix="$dir/artifacts/$t-" "$work" \
    >"$dir/logs/$t.log" 2>&1 || rc=$?
  echo "$rc" >"$dir/logs/$t.rc"
  echo "$((SECONDS - start))" >"$dir/logs/$t.time"
}

for t in "${targets[@]}"; do
  [[ -x $dir/${t}_fuzzer ]] || { echo "fuzz: no target $t" >&2; exit 2; }
done
for t in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= ${FUZZ_JOBS:-2})); do wait -n || true; done
  fuzzOne "$t" &
done
wait

fuzzStat() { sed -n "s/^stat::$1: *//p" "$dir/logs/$2.log" | tail -1; }
failed=0
printf '%-14s %12s %10s %8s %8s  %s\n' target executions "execs/s" seconds \
  corpus result
for t in "${targets[@]}"; do
  result=ok
  if [[ $(cat "$dir/logs/$t.rc") != 0 ]]; then
    result="FAILED (log: $dir/logs/$t.log)"
    failed=1
  fi
  printf '%-14s %12s %10s %8s %8s  %s\n' "$t" \
    "$(fuzzStat number_of_executed_units "$t")" \
    "$(fuzzStat average_exec_per_sec "$t")" "$(cat "$dir/logs/$t.time")" \
    "$(ls "$dir/work/$t" | wc -l)" "$result"
done
if ((failed)); then
  for t in "${targets[@]}"; do
    grep -q 'ERROR: \|check failed\|runtime error' "$dir/logs/$t.log" &&
      grep -m5 'ERROR: \|check failed\|runtime error\|Test unit written' \
        "$dir/logs/$t.log" | sed "s/^/$t: /" >&2
  done
fi
exit "$failed"
