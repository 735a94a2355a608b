#!/usr/bin/env bash
# Builds the libFuzzer targets (preset fuzz: clang 19, ASan + UBSan), replays each committed seed
# corpus, then fuzzes each target for a bounded time. Exits non-zero on the first finding, with
# the input that found it under build/fuzz/findings/. Prints the executions of every target.
#
#   scripts/fuzz.sh            30 s per target
#   FUZZ_SECONDS=300 scripts/fuzz.sh fuzz_layout_verify
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-30}
build=${FUZZ_BUILD_DIR:-build/fuzz}
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(fuzz_host_packet fuzz_planner fuzz_layout_verify fuzz_graph_json fuzz_host_window)
fi

cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"

findings="$build/findings"
mkdir -p "$findings"
summary=()
for target in "${targets[@]}"; do
  binary="$build/fuzz/$target"
  seeds="fuzz/corpus/$target"
  # New inputs go to a scratch corpus, so the committed seeds stay small and reviewed.
  work="$build/corpus/$target"
  mkdir -p "$work"
  echo "fuzz: $target: replaying $(find "$seeds" -type f | wc -l) seeds"
  "$binary" -runs=0 -artifact_prefix="$findings/$target-" "$seeds" 2>&1 | tail -n 1
  log="$build/$target.log"
  echo "fuzz: $target: fuzzing for $seconds s"
  if ! "$binary" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$findings/$target-" "$work" "$seeds" >"$log" 2>&1; then
    tail -n 40 "$log"
    echo "fuzz: $target: FINDING (input under $findings/)"
    exit 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  summary+=("$target: $runs executions in $seconds s")
done
echo "fuzz: no findings"
printf 'fuzz:   %s\n' "${summary[@]}"
