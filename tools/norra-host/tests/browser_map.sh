#!/usr/bin/env bash
# Renders two page maps in headless Chromium and checks that the screenshots are not blank: the
# built-in example's and that of a graph with one binding per tile on 1,472 tiles (5,900 pages).
# Skipped (status 77) when chromium is not installed.
# Usage: browser_map.sh NORRA_HOST [KEEP_DIR]
set -eu
tool=$1 keep=${2:-}
. "$(dirname "$0")/browser_lib.sh"
browser_setup

# 1,472 input bindings of 16 KiB (each tile's whole exchange window), one per tile.
write_tile_graph "$work/tiles.json" 16384
"$tool" layout --svg "$work/example.svg" >/dev/null 2>&1
"$tool" layout "$work/tiles.json" --svg "$work/tiles.svg" >/dev/null 2>&1

failed=0
screenshot_pictures "$work" example tiles || failed=1
[ -n "$keep" ] && cp "$work"/*.png "$work"/*.svg "$keep"/
exit "$failed"
