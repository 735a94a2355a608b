#!/usr/bin/env bash
# A name is shown cut, with its full length said, however long it is: a 1 MB graph whose one
# binding has a 600,000-character name and 6,000 region slices is laid out in a listing smaller
# than twice the graph (its rows once were padded to the name, 18 GB), and its page map in a few
# kilobytes per page.
# Usage: long_name.sh NORRA_HOST
set -u
tool=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 - "$work/graph.json" <<'PY'
import json, sys
slices = [{"tile": i % 1000, "tile_address": 0x50000 + 64 * (i // 1000), "file_offset": 64 * i,
           "size": 64} for i in range(6000)]
graph = {"schedule": {"tile_count": 1000},
         "host_inputs": [{"name": "n" * 600000, "dtype": "u8", "shape": [64 * 6000],
                          "slices": slices}]}
with open(sys.argv[1], "w") as out:
    json.dump(graph, out)
PY
failed=0
graph_bytes=$(wc -c <"$work/graph.json")
# Read up to twice the allowed length: a listing that grows with the name ends at once (the
# tool meets a closed pipe) rather than filling the disk.
"$tool" layout "$work/graph.json" --svg "$work/map.svg" 2>"$work/err" |
  head -c $((4 * graph_bytes + 1)) >"$work/layout.txt"
status=${PIPESTATUS[0]}
if [ "$(wc -c <"$work/layout.txt")" -le $((4 * graph_bytes)) ] && [ "$status" -ne 0 ]; then
  echo "FAILED: layout: exit status $status"
  head -c 2000 "$work/err"
  exit 1
fi
text_bytes=$(wc -c <"$work/layout.txt")
map_bytes=$(cat "$work/map.svg" 2>/dev/null | wc -c)
echo "graph $graph_bytes bytes, listing $text_bytes bytes, page map $map_bytes bytes"
[ "$text_bytes" -le $((2 * graph_bytes)) ] || { echo "FAILED: the listing is too long"; failed=1; }
[ "$map_bytes" -gt 0 ] && [ "$map_bytes" -le 100000 ] ||
  { echo "FAILED: a page map of $map_bytes bytes"; failed=1; }
# Every row that names the binding (its own, 6,000 host slices, 6,000 transfers) names it cut.
cut_name="$(printf 'n%.0s' $(seq 1 40))... (600000 characters)"
rows=$(grep -c -F "  $cut_name" "$work/layout.txt")
[ "$rows" -eq 12001 ] || { echo "FAILED: $rows rows name the binding cut, expected 12001"; failed=1; }
# Nor is any of them wider than the table's other columns and the cut name need.
longest=$(grep -F "$cut_name" "$work/layout.txt" | awk '{ if (length($0) > n) n = length($0) } END { print n + 0 }')
[ "$longest" -le 160 ] || { echo "FAILED: a row of $longest characters"; failed=1; }
exit "$failed"
