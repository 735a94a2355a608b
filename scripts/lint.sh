#!/usr/bin/env bash
# clang-tidy (19) over the project's sources, with the project's .clang-tidy, and a clang-format
# check of every C++ file.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset clang >/dev/null
jobs=$(nproc)
mapfile -t sources < <(git ls-files 'norra/*.cpp' 'tools/*.cpp' | grep -v '_test\.cpp$')
mapfile -t tests < <(git ls-files 'norra/*_test.cpp' 'tools/*_test.cpp')
echo "lint: clang-tidy over ${#sources[@]} sources and ${#tests[@]} test files"
printf '%s\n' "${sources[@]}" |
  xargs -P "$jobs" -n 2 clang-tidy-19 -p build/clang --quiet --warnings-as-errors='*'
# The optional-access analysis does not follow GoogleTest's ASSERT_* guards, so every access after
# ASSERT_TRUE(x.has_value()) would be reported; the library sources keep the check.
printf '%s\n' "${tests[@]}" |
  xargs -P "$jobs" -n 2 clang-tidy-19 -p build/clang --quiet --warnings-as-errors='*' \
    --checks=-bugprone-unchecked-optional-access
mapfile -t formatted < <(git ls-files '*.hpp' '*.cpp')
clang-format-19 --dry-run --Werror "${formatted[@]}"
echo "lint: clean"
