#!/usr/bin/env bash
# The main job: installs what is missing, builds the release preset and lays out the built-in
# example with norra-host. Extra arguments go to `norra-host layout` (for example a graph file,
# --programs, --json or --svg map.svg); paths in them are taken from the directory you run this
# from. Stdout carries only the tool's output, so `scripts/run.sh --json | jq .` works: the
# installing and building is logged to a file and shown on stderr only when it fails.
#
# NORRA_RUN_BUILD_DIR=DIR uses the build tree DIR, already configured, instead: nothing is
# installed or configured, only the tool is brought up to date there (the tests run this way).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${NORRA_RUN_BUILD_DIR:-$repo/build/release}
log=${NORRA_RUN_BUILD_DIR:+$build/run.log}
log=${log:-$repo/build/run.log}
mkdir -p "$build" "$(dirname "$log")"

# Runs a preparation step with its output in the log; on failure shows the log and stops.
prepare() {
  if ! (cd "$repo" && "$@") >>"$log" 2>&1; then
    echo "run.sh: '$*' failed; its output (also in $log):" >&2
    tail -n 60 "$log" >&2
    exit 1
  fi
}

: >"$log"
if [ -z "${NORRA_RUN_BUILD_DIR:-}" ]; then
  prepare scripts/install-deps.sh
  prepare cmake --preset release -B "$build"
fi
prepare cmake --build "$build" -j "$(nproc)" --target norra-host
exec "$build/tools/norra-host/norra-host" layout "$@"
