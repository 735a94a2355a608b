#!/usr/bin/env bash
# Runs every test: installs what is missing, builds the sanitizer preset (GCC, ASan + UBSan)
# and runs CTest. Extra arguments go to ctest (for example: -L unit, -R Plan).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
jobs=$(nproc)
cmake --preset dev
cmake --build --preset dev -j "$jobs"
ctest --preset dev -j "$jobs" "$@"
