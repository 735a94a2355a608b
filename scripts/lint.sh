#!/usr/bin/env bash
# clang-tidy (19) over every C++ source of the project, with the project's .clang-tidy, and a
# clang-format check of every C++ file. The library, the tool, the Python module and the
# benchmarks are checked with the compile commands of the `tidy` preset, the fuzz targets with
# those of the `fuzz` preset (both only configured here, not built).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset tidy >/dev/null
cmake --preset fuzz >/dev/null
jobs=$(nproc)
tidy() {
  local build=$1
  shift
  xargs -P "$jobs" -n 2 clang-tidy-19 -p "$build" --quiet --warnings-as-errors='*' "$@"
}
mapfile -t sources < <(git ls-files 'norra/*.cpp' 'tools/*.cpp' 'python/*.cpp' 'bench/*.cpp' \
  'fuzz/decode_sweep.cpp' | grep -v '_test\.cpp$')
mapfile -t fuzzers < <(git ls-files 'fuzz/fuzz_*.cpp')
mapfile -t tests < <(git ls-files 'norra/*_test.cpp' 'tools/*_test.cpp')
echo "lint: clang-tidy over ${#sources[@]} sources, ${#fuzzers[@]} fuzz targets and ${#tests[@]} test files"
printf '%s\n' "${sources[@]}" | tidy build/tidy
printf '%s\n' "${fuzzers[@]}" | tidy build/fuzz
# The optional-access analysis does not follow GoogleTest's ASSERT_* guards, so every access after
# ASSERT_TRUE(x.has_value()) would be reported; the library sources keep the check.
printf '%s\n' "${tests[@]}" | tidy build/tidy --checks=-bugprone-unchecked-optional-access
mapfile -t formatted < <(git ls-files '*.hpp' '*.cpp')
clang-format-19 --dry-run --Werror "${formatted[@]}"
echo "lint: clean"
