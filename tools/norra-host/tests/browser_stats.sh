#!/usr/bin/env bash
# Renders two statistics pictures (stats --svg) in headless Chromium: the built-in example's and
# that of a graph with one binding per tile on 1,472 tiles. Each must have the size it declares,
# one bar with a <title> tooltip per packet size group and per tile (or run of tiles), and a
# screenshot that is not blank. Skipped (status 77) when chromium is not installed.
# Usage: browser_stats.sh NORRA_HOST [KEEP_DIR]
set -eu
tool=$1 keep=${2:-}
browser=/usr/bin/chromium
python=/usr/bin/python3
if [ ! -x "$browser" ]; then
  echo "skipped: $browser is not installed (Debian package chromium)"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# 1,472 input bindings of 8 KiB (the programs need room in the exchange window), one per tile, and one output with a region slice per tile.
"$python" - "$work/tiles.json" <<'PY'
import json, sys
tiles = range(1472)
graph = {
    "schedule": {"tile_count": 1472},
    "host_inputs": [{"name": f"in{t}", "dtype": "u8", "shape": [8192], "slices": [
        {"tile": t, "tile_address": "0x50000", "file_offset": 0, "size": 8192}]} for t in tiles],
    "host_outputs": [{"name": "out", "dtype": "u8", "shape": [1472 * 8192], "slices": [
        {"tile": t, "tile_address": "0x40000", "file_offset": t * 8192, "size": 8192}
        for t in tiles]}],
}
json.dump(graph, open(sys.argv[1], "w"))
PY
"$tool" stats --svg "$work/example.svg" >/dev/null 2>&1
"$tool" stats "$work/tiles.json" --svg "$work/tiles.svg" >/dev/null 2>&1

# The bars and their tooltips: the example has 7 + 1 size groups and 5 tiles; the tile graph
# 1,473 tiles (the command reads' tile 0 among them), 5 to a bar, so 295 tile bars.
check_bars() {
  local map=$1 expected=$2
  xmllint --noout "$work/$map.svg"
  local bars
  bars=$(grep -c '<rect [^>]*><title>[^<]' "$work/$map.svg")
  if [ "$bars" -ne "$expected" ]; then
    echo "$map: expected $expected bars with tooltips, found $bars"; return 1
  fi
}
failed=0
check_bars example 13 || failed=1
check_bars tiles 302 || failed=1

. "$(dirname "$0")/browser_lib.sh"
screenshot_pictures "$work" example tiles || failed=1
[ -n "$keep" ] && cp "$work"/*.png "$work"/*.svg "$keep"/
exit "$failed"
