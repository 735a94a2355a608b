#!/usr/bin/env bash
# Builds the release preset and runs every benchmark beside its floor (warm and cold), then the
# tool's layout --json path stage by stage, the callgrind instruction counts of the planning
# workloads, then the scaling benchmark: its CSV
# goes to $build/scaling.csv and its plot to bench/scaling.svg.
# Extra arguments go to the benchmark binary (for example: --benchmark_filter=plan).
# For the figures of bench/README.md (every claim, several runs, ranges): bench/measure.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${NORRA_BENCH_BUILD:-build/release}  # where the release preset is built
scripts/bench-build.sh "$build" norra_bench norra_plan_repeat norra_scaling norra_tool_bench
"$build/bench/norra_bench" "$@"
echo
"$build/bench/norra_tool_bench"
echo
bench/callgrind.sh "$build"
echo
csv="$build/scaling.csv"
"$build/bench/norra_scaling" >"$csv"
echo "scaling: $csv"
scripts/plot-scaling.sh "$csv" bench/scaling.svg
echo "plot: bench/scaling.svg"
