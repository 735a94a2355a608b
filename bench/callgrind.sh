#!/usr/bin/env bash
# Instructions per planned chunk of the planning workloads, and of their floors, counted with
# callgrind: a figure that does not move with the machine's load, for comparing two versions.
# Each workload runs twice with different repeat counts; the difference in instructions is that
# of the extra plans alone, start-up and teardown cancelling out.
#
# Then the same for the full-chip layout (instructions per transfer) and the assembly of its
# programs (per instruction or packet word, and per program).
#
# Usage: bench/callgrind.sh [build-dir]     (default build/release; needs norra_plan_repeat built)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/release}
runner="$build/bench/norra_plan_repeat"
if [ ! -x "$runner" ]; then
  echo "callgrind.sh: $runner is missing; build the release preset first" >&2
  exit 1
fi
workloads=(
  plan_host_to_tile/16KiB_page_aligned
  plan_host_to_tile/16KiB_at_4_mod_64_refused
  plan_host_to_tile/4092B_at_4_mod_64
  plan_tile_to_host/4KiB_from_64
  plan_host_to_tile_into/16KiB_page_aligned
  plan_host_to_tile_into/4092B_at_4_mod_64
  plan_tile_to_host_into/4KiB_from_64
)
low=200
high=1200
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# instructions WORKLOAD REPEATS SIDE: total instructions of one run.
instructions() {
  local out="$scratch/callgrind.out"
  valgrind --tool=callgrind --callgrind-out-file="$out" "$runner" "$1" "$2" "$3" >/dev/null 2>&1
  awk '/^(summary|totals):/ { print $2; exit }' "$out"
}

printf '%-46s %16s %16s %16s\n' workload "library/chunk" "floor/chunk" "library/plan"
for workload in "${workloads[@]}"; do
  chunks=$("$runner" "$workload" 1 library | awk '{ print $1 }')
  per_chunk=()
  per_plan=0
  for side in library floor; do
    a=$(instructions "$workload" "$low" "$side")
    b=$(instructions "$workload" "$high" "$side")
    per_chunk+=("$(awk -v a="$a" -v b="$b" -v n=$((high - low)) -v c="$chunks" \
      'BEGIN { printf "%.1f", (b - a) / n / c }')")
    if [ "$side" = library ]; then
      per_plan=$(awk -v a="$a" -v b="$b" -v n=$((high - low)) 'BEGIN { printf "%.0f", (b - a) / n }')
    fi
  done
  printf '%-46s %16s %16s %16s\n' "$workload" "${per_chunk[0]}" "${per_chunk[1]}" "$per_plan"
done
echo "(chunks of the refused workload: the $("$runner" plan_host_to_tile/16KiB_at_4_mod_64_refused 1 library | awk '{ print $1 }') a chunk-by-chunk planner makes before its refusal)"

# repeat_difference WORKLOAD LOW HIGH: instructions of HIGH - LOW extra repeats, divided by them.
repeat_difference() {
  local a b
  a=$(instructions "$1" "$2" library)
  b=$(instructions "$1" "$3" library)
  awk -v a="$a" -v b="$b" -v n=$(($3 - $2)) 'BEGIN { printf "%.1f", (b - a) / n }'
}

echo "norra_plan_repeat under callgrind, the difference of two repeat counts (layout 20 vs 120, assembly 4 vs 24) per extra repeat and item:"
for workload in build_host_layout/full_chip build_host_layout_into/full_chip; do
  items=$("$runner" "$workload" 1 | awk '{ print $1 }')
  per_repeat=$(repeat_difference "$workload" 20 120)
  awk -v w="$workload" -v r="$per_repeat" -v n="$items" \
    'BEGIN { printf "%s per transfer: %.1f (items %d)\n", w, r / n, n }'
done
for workload in assemble_host_program/full_chip_complete assemble_host_program/full_chip_outputs_split; do
  read -r items programs < <("$runner" "$workload" 1)
  per_repeat=$(repeat_difference "$workload" 4 24)
  awk -v w="$workload" -v r="$per_repeat" -v n="$items" -v p="$programs" \
    'BEGIN { printf "%s per item: %.1f (items %d), per program: %.0f (programs %d)\n", w, r / n, n, r / p, p }'
done
