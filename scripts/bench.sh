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
gnuplot <<GNUPLOT
set terminal svg size 720,420 font "sans,12" background "white"
set output "bench/scaling.svg"
set datafile separator ","
set title "Time per transfer (warm memory, best of 5)"
set xlabel "transfers (chunks for planning)"
set logscale x
set format x "10^{%L}"
set logscale y
set format y "%g"
set key top right
set ylabel "ns per transfer (log scale)"
set grid
# One curve per workload, its rows picked out of the CSV (so the points are joined).
plot for [w in "plan_tile_to_host build_host_layout assemble_host_program norra_host_layout_json"] \
  sprintf("< grep '^%s,' '%s'", w, "$csv") using 2:4 with linespoints title w noenhanced
GNUPLOT
echo "plot: bench/scaling.svg"
