#!/usr/bin/env bash
# Renders two statistics pictures (stats --svg) in headless Chromium: the built-in example's and
# that of a graph with one binding per tile on 1,472 tiles. Each must have the size it declares,
# one bar with a <title> tooltip per packet size group and per tile (or run of tiles), and a
# screenshot that is not blank. Skipped (status 77) when chromium is not installed.
# Usage: browser_stats.sh NORRA_HOST [KEEP_DIR]
set -eu
tool=$1 keep=${2:-}
. "$(dirname "$0")/browser_lib.sh"
browser_setup

# 1,472 input bindings of 8 KiB, one per tile: the command word needs room in tile 0's exchange
# window, which 16 KiB would fill.
write_tile_graph "$work/tiles.json" 8192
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

screenshot_pictures "$work" example tiles || failed=1
[ -n "$keep" ] && cp "$work"/*.png "$work"/*.svg "$keep"/
exit "$failed"
