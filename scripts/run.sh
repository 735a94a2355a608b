#!/usr/bin/env bash
# The main job: installs what is missing, builds the release preset and lays out the built-in
# example with norra-host. Extra arguments go to `norra-host layout` (for example a graph file,
# --programs, --json or --svg map.svg); paths in them are taken from the directory you run this
# from. Stdout carries only the tool's output, so `scripts/run.sh --json | jq .` works: the
# installing and building is logged to a file and shown on stderr only when it fails.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
log=$repo/build/run.log
mkdir -p "$repo/build"

# Runs a preparation step with its output in the log; on failure shows the log and stops.
prepare() {
  if ! (cd "$repo" && "$@") >>"$log" 2>&1; then
    echo "run.sh: '$*' failed; its output (also in $log):" >&2
    tail -n 60 "$log" >&2
    exit 1
  fi
}

: >"$log"
prepare scripts/install-deps.sh
prepare cmake --preset release -B build/release
prepare cmake --build build/release -j "$(nproc)" --target norra-host
exec "$repo/build/release/tools/norra-host/norra-host" layout "$@"
