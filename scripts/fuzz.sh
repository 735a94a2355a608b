#!/usr/bin/env bash
# Builds the libFuzzer targets (preset fuzz: clang 19, ASan + UBSan), replays each committed
# corpus (fuzz/corpus/<target>: a minimised set of inputs that reached new code), then fuzzes each
# target from it for a bounded time, the JSON targets with fuzz/json.dict. Exits non-zero on the
# first finding, with the input that found it under build/fuzz/findings/. New inputs go to a
# scratch corpus under build/fuzz/corpus/<target>; --grow merges what reaches new code back into
# the committed corpus (minimised again), so it is refreshed by a command.
#
# Prints per target the corpus size, the coverage the corpus reaches when replayed, the
# executions, and libFuzzer's final cov: (code edges) and ft: (features): a shallower run shows.
#
#   scripts/fuzz.sh                              30 s per target
#   FUZZ_SECONDS=600 scripts/fuzz.sh --grow      longer runs, new coverage kept in fuzz/corpus
#   FUZZ_SECONDS=300 scripts/fuzz.sh fuzz_layout_verify
#
# fuzz_layout_document stops at a changed layout document that verify passes; with
# NORRA_FUZZ_SURVEY=1 it lists every such edit and goes on (for growing its corpus meanwhile).
set -euo pipefail
cd "$(dirname "$0")/.."

grow=0
targets=()
for argument in "$@"; do
  case "$argument" in
    --grow) grow=1 ;;
    -*) echo "fuzz.sh: unknown option $argument" >&2; exit 2 ;;
    *) targets+=("$argument") ;;
  esac
done
seconds=${FUZZ_SECONDS:-30}
build=${FUZZ_BUILD_DIR:-build/fuzz}
if [ ${#targets[@]} -eq 0 ]; then
  targets=(fuzz_host_packet fuzz_planner fuzz_layout_verify fuzz_graph_json fuzz_host_window
           fuzz_layout_json fuzz_layout_document)
fi

cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"

# The options every run of a target takes: its dictionary, if it reads JSON text.
options_of() {
  case "$1" in
    fuzz_graph_json | fuzz_layout_json) echo "-dict=fuzz/json.dict" ;;
  esac
}

# "cov: N ft: N" of the last status line of a libFuzzer log.
coverage_of() {
  grep -E '(INITED|DONE|pulse|NEW|REDUCE) +cov:' "$1" | tail -n 1 |
    sed -E 's/.*(cov: [0-9]+ ft: [0-9]+).*/\1/'
}

findings="$build/findings"
mkdir -p "$findings"
summary=()
for target in "${targets[@]}"; do
  binary="$build/fuzz/$target"
  corpus="fuzz/corpus/$target"
  work="$build/corpus/$target"
  mkdir -p "$corpus" "$work"
  read -r -a options <<<"$(options_of "$target")"
  files=$(find "$corpus" -type f | wc -l)
  echo "fuzz: $target: replaying $files inputs"
  replay="$build/$target.replay.log"
  if ! "$binary" "${options[@]}" -runs=0 -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$findings/$target-" "$corpus" >"$replay" 2>&1; then
    tail -n 40 "$replay"
    echo "fuzz: $target: FINDING replaying the corpus (input under $findings/)"
    exit 1
  fi
  replayed=$(coverage_of "$replay")
  log="$build/$target.log"
  echo "fuzz: $target: fuzzing for $seconds s"
  if ! "$binary" "${options[@]}" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 \
      -rss_limit_mb=2048 -artifact_prefix="$findings/$target-" "$work" "$corpus" >"$log" 2>&1; then
    tail -n 40 "$log"
    echo "fuzz: $target: FINDING (input under $findings/)"
    exit 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  line="$target: $files inputs (replay $replayed), $runs executions in $seconds s, $(coverage_of "$log")"
  if [ "$grow" -eq 1 ]; then
    # A small set of the committed and the new inputs that keeps every feature either reaches
    # (-set_cover_merge: -merge=1 choosing by set cover, which keeps fewer files); files are
    # named by their content, so inputs that stay keep their names.
    merged="$build/merged/$target"
    rm -rf "$merged"
    mkdir -p "$merged"
    "$binary" "${options[@]}" -set_cover_merge=1 -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$findings/$target-" "$merged" "$corpus" "$work" >"$build/$target.merge.log" 2>&1
    rm -rf "$corpus"
    mv "$merged" "$corpus"
    line="$line; kept $(find "$corpus" -type f | wc -l) inputs"
  fi
  summary+=("$line")
done
echo "fuzz: no findings"
printf 'fuzz:   %s\n' "${summary[@]}"
