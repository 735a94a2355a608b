#!/usr/bin/env bash
# Measures every figure of bench/README.md on this machine: builds the release preset, runs every
# benchmark of the README's claims RUNS times one after another, and writes the "Measured" section
# (the machine, the settings, each figure's range over the runs) to BUILD/measure/measured.md;
# with --update-readme it also replaces that section of bench/README.md in place.
#
# Usage: bench/measure.sh [--runs N] [--update-readme] [--no-build] [--build DIR] [--out DIR]
#                         [--tool-repeats N] [--norra-bench-args ARGS] [--window-args ARGS]
#   --runs N          runs of everything (default 3)
#   --no-build        use BUILD as it is (default: configure and build the release preset first)
#   --build DIR       the release build (default build/release)
# bench/measure.py report BUILD/measure [--update-readme] makes the section again from the kept
# outputs of a finished run without running anything.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/release
do_build=1
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --no-build) do_build=0 ;;
    --build)
      build=${2:?--build needs a directory}
      args+=("$1" "$2")
      shift
      ;;
    *) args+=("$1") ;;
  esac
  shift
done
if [ "$do_build" = 1 ]; then
  scripts/bench-build.sh "$build"
fi
exec python3 bench/measure.py run --build "$build" "${args[@]}"
