#!/usr/bin/env bash
# Builds the release preset and runs every benchmark beside its floor, then the callgrind
# instruction counts of the planning workloads. Prints each workload's ratio to its floor and the
# large-window layout's allocations against the vectors it returns.
# Extra arguments go to the benchmark binary (for example: --benchmark_filter=plan).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
build=${NORRA_BENCH_BUILD:-build/release}  # where the release preset is built
cmake --preset release -B "$build"
cmake --build "$build" -j "$(nproc)" --target norra_bench norra_plan_repeat
"$build/bench/norra_bench" "$@"
echo
bench/callgrind.sh "$build"
