#!/usr/bin/env bash
# Builds the release preset's benchmark programs (and the tool), after installing what is missing:
# the build step of scripts/bench.sh and bench/measure.sh.
# Usage: scripts/bench-build.sh BUILD-DIR [TARGET ...]   (default: every benchmark and the tool)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:?usage: scripts/bench-build.sh BUILD-DIR [TARGET ...]}
shift
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(norra_bench norra_host_window_bench norra_plan_repeat norra_scaling norra_tool_bench
    norra_tool_memory norra-host)
fi
scripts/install-deps.sh
cmake --preset release -B "$build"
cmake --build "$build" -j "${NORRA_BENCH_JOBS:-$(nproc)}" --target "${targets[@]}"
