#!/usr/bin/env bash
# The main job: installs what is missing, builds the release preset and lays out the built-in
# example with norra-host. Extra arguments go to `norra-host layout` (for example a graph file,
# --programs, --json or --svg map.svg).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset release -B build/release
cmake --build build/release -j "$(nproc)" --target norra-host
build/release/tools/norra-host/norra-host layout "$@"
