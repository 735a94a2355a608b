#!/usr/bin/env bash
# Renders two page maps in headless Chromium and checks that the screenshots are not blank: the
# built-in example's and that of a graph with one binding per tile on 1,472 tiles (5,900 pages).
# Skipped (status 77) when chromium is not installed.
# Usage: browser_map.sh NORRA_HOST [KEEP_DIR]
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

# 1,472 input bindings of 16 KiB, one per tile, and one output with a region slice per tile.
"$python" - "$work/tiles.json" <<'PY'
import json, sys
tiles = range(1472)
graph = {
    "schedule": {"tile_count": 1472},
    "host_inputs": [{"name": f"in{t}", "dtype": "u8", "shape": [16384], "slices": [
        {"tile": t, "tile_address": "0x50000", "file_offset": 0, "size": 16384}]} for t in tiles],
    "host_outputs": [{"name": "out", "dtype": "u8", "shape": [1472 * 8192], "slices": [
        {"tile": t, "tile_address": "0x40000", "file_offset": t * 8192, "size": 8192}
        for t in tiles]}],
}
json.dump(graph, open(sys.argv[1], "w"))
PY
"$tool" layout --svg "$work/example.svg" >/dev/null 2>&1
"$tool" layout "$work/tiles.json" --svg "$work/tiles.svg" >/dev/null 2>&1

failed=0
. "$(dirname "$0")/browser_lib.sh"
screenshot_pictures "$work" example tiles || failed=1
[ -n "$keep" ] && cp "$work"/*.png "$work"/*.svg "$keep"/
exit "$failed"
