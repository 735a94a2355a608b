#!/usr/bin/env bash
# Line and branch coverage of the library (norra/), a map of what the tests leave untested:
# builds the coverage preset (GCC, -O0, --coverage), runs every test but the decoder sweep (which
# runs on the plain build beside it), and prints gcovr's per-file table and its summary.
# No threshold. Extra arguments go to gcovr (for example --html-details build/coverage/index.html).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${COVERAGE_BUILD_DIR:-build/coverage}
cmake --preset coverage -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)"
find "$build" -name '*.gcda' -delete
# A failing test still leaves a coverage map worth printing; the status says it failed.
status=0
ctest --test-dir "$build" -j "$(nproc)" -LE sweep --output-on-failure >"$build/ctest.log" || status=$?
grep -E 'tests passed|FAILED|Failed\)' "$build/ctest.log" || true
# Only this build's data: gcovr would otherwise search the whole tree and merge the counts of any
# other coverage build lying under build/ with these.
gcovr --root . --object-directory "$build" --filter 'norra/' --exclude '.*_test\.cpp' \
  --exclude-unreachable-branches --exclude-throw-branches --txt --print-summary "$@" "$build"
exit "$status"
