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

flags=(--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking
       --disable-component-update --disable-sync --hide-scrollbars)
[ "$(id -u)" -eq 0 ] && flags+=(--no-sandbox)
for map in example tiles; do
  size=$(sed -n 's/.*<svg [^>]*width="\([0-9]*\)" height="\([0-9]*\)".*/\1,\2/p' "$work/$map.svg")
  "$browser" "${flags[@]}" --user-data-dir="$work/profile-$map" --window-size="$size" \
    --screenshot="$work/$map.png" "file://$work/$map.svg" >"$work/$map.log" 2>&1 || true
  if [ ! -s "$work/$map.png" ]; then
    echo "$map: chromium wrote no screenshot"; tail -n 20 "$work/$map.log"; failed=1; continue
  fi
  # Share of pixels that are not white, from the PNG's rows (8-bit RGB or RGBA, filters undone).
  "$python" - "$work/$map.png" "$map" <<'PY' || failed=1
import struct, sys, zlib
data = open(sys.argv[1], "rb").read()
pos, idat, width, height, channels = 8, b"", 0, 0, 0
while pos < len(data):
    length, kind = struct.unpack(">I4s", data[pos:pos + 8])
    body = data[pos + 8:pos + 8 + length]
    if kind == b"IHDR":
        width, height, depth, colour = struct.unpack(">IIBB", body[:10])
        channels = {2: 3, 6: 4}[colour]
        assert depth == 8, depth
    elif kind == b"IDAT":
        idat += body
    pos += 12 + length
raw, stride = zlib.decompress(idat), width * channels
previous, inked = bytearray(stride), 0
for y in range(height):
    kind, row = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
    for i in range(stride):
        a = row[i - channels] if i >= channels else 0
        b, c = previous[i], previous[i - channels] if i >= channels else 0
        if kind == 1: row[i] = (row[i] + a) & 255
        elif kind == 2: row[i] = (row[i] + b) & 255
        elif kind == 3: row[i] = (row[i] + (a + b) // 2) & 255
        elif kind == 4:
            p = a + b - c
            pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
            row[i] = (row[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
    inked += sum(1 for x in range(0, stride, channels) if min(row[x:x + 3]) < 240)
    previous = row
share = inked / (width * height)
print(f"{sys.argv[2]}: {width}x{height} screenshot, {share:.1%} of pixels not white")
sys.exit(0 if share > 0.02 else 1)
PY
done
[ -n "$keep" ] && cp "$work"/*.png "$work"/*.svg "$keep"/
exit "$failed"
