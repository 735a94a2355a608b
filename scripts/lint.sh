#!/usr/bin/env bash
# clang-tidy (19) over the library's sources, with the project's .clang-tidy, and a clang-format check.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset clang >/dev/null
mapfile -t sources < <(git ls-files 'norra/*.cpp' 'tools/*.cpp')
echo "lint: clang-tidy over ${#sources[@]} files"
printf '%s\n' "${sources[@]}" | xargs -P "$(nproc)" -n 4 clang-tidy-19 -p build/clang --quiet --warnings-as-errors='*'
mapfile -t formatted < <(git ls-files '*.hpp' '*.cpp')
clang-format-19 --dry-run --Werror "${formatted[@]}"
echo "lint: clean"
