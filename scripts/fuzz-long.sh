#!/usr/bin/env bash
# The long fuzz run: every target (or the ones named as arguments) for FUZZ_LONG_SECONDS
# (default 600) from its seed corpus, FUZZ_PARALLEL (default 8) at a time under nice, then
# a Markdown table of each run: executions, executions per second, the final coverage
# ("cov:" and "ft:"), the corpus it ended with (inputs and bytes, as libFuzzer counts
# them), and the inputs it found that crash, leak, hang or run out of memory.
#
#   bash scripts/fuzz-long.sh                      # build, run all, print the table
#   FUZZ_LONG_SECONDS=120 bash scripts/fuzz-long.sh fuzz_router fuzz_bind
#   bash scripts/fuzz-long.sh --table              # only the table of the last run
#
# Each run keeps its folder in build-fuzz/long/<target>/: the grown corpus (corpus/), the
# log (log) and any crash, leak, timeout or out-of-memory input (artifact-*).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${FUZZ_BUILD_DIR:-build-fuzz}
SECONDS_EACH=${FUZZ_LONG_SECONDS:-600}
PARALLEL=${FUZZ_PARALLEL:-8}
OUT="$BUILD_DIR/long"

table() {
  echo "| target | seconds | executions | exec/s | cov | ft | corpus (inputs / size) | crashes |"
  echo "|---|---:|---:|---:|---:|---:|---:|---|"
  for dir in "$OUT"/fuzz_*; do
    [ -f "$dir/log" ] || continue
    local name log execs rate secs cov ft corp found
    name=$(basename "$dir")
    log="$dir/log"
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
    secs=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -n 1)
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
    ft=$(grep -o 'ft: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
    corp=$(grep -o 'corp: [0-9]*/[0-9]*[a-zA-Z]*' "$log" | tail -n 1 | cut -d' ' -f2)
    found=$(find "$dir" -maxdepth 1 -name 'artifact-*' | wc -l)
    if [ -z "$secs" ]; then
      if [ "$found" -gt 0 ]; then secs="stopped"; else secs="running"; fi
    fi
    echo "| $name | $secs | ${execs:-?} | ${rate:-?} | ${cov:-?} | ${ft:-?} | ${corp:-?} | $found |"
  done
}

if [ "${1:-}" = "--table" ]; then
  table
  exit 0
fi

FUZZ_BUILD_ONLY=1 FUZZ_BUILD_DIR="$BUILD_DIR" bash scripts/fuzz.sh
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for bin in "$BUILD_DIR"/fuzz/fuzz_*; do
    [ -x "$bin" ] && targets+=("$(basename "$bin")")
  done
fi

run_one() {
  local name=$1 dir="$OUT/$1"
  rm -rf "$dir"
  mkdir -p "$dir/corpus"
  local seeds=()
  [ -d "fuzz/corpus/$name" ] && seeds+=("fuzz/corpus/$name")
  # a crash ends a run early; the table says so by its seconds and its findings
  nice -n 10 "$BUILD_DIR/fuzz/$name" -max_total_time="$SECONDS_EACH" -timeout=30 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$dir/artifact-" "$dir/corpus" "${seeds[@]}" >"$dir/log" 2>&1 || true
  echo "fuzz-long: $name done"
}
export -f run_one
export OUT BUILD_DIR SECONDS_EACH
printf '%s\n' "${targets[@]}" | xargs -P "$PARALLEL" -I{} bash -c 'run_one {}'
table
