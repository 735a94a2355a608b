# shellcheck shell=bash
# Shared by the browser tests, which source it: headless Chromium renders SVG pictures to PNG
# screenshots, and each screenshot must not be blank (more than 2% of its pixels not white).

browser=/usr/bin/chromium
python=/usr/bin/python3

# browser_setup: skips the test (status 77) when chromium is not installed; otherwise sets $work
# to a new directory, removed when the test ends.
browser_setup() {
  if [ ! -x "$browser" ]; then
    echo "skipped: $browser is not installed (Debian package chromium)"
    exit 77
  fi
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
}

# write_tile_graph FILE INPUT_BYTES: a graph of 1,472 input bindings of INPUT_BYTES at 0x50000,
# one per tile, and one output with an 8 KiB region slice per tile at 0x40000.
write_tile_graph() {
  "$python" - "$1" "$2" <<'PY'
import json, sys
tiles, size = range(1472), int(sys.argv[2])
graph = {
    "schedule": {"tile_count": 1472},
    "host_inputs": [{"name": f"in{t}", "dtype": "u8", "shape": [size], "slices": [
        {"tile": t, "tile_address": "0x50000", "file_offset": 0, "size": size}]} for t in tiles],
    "host_outputs": [{"name": "out", "dtype": "u8", "shape": [1472 * 8192], "slices": [
        {"tile": t, "tile_address": "0x40000", "file_offset": t * 8192, "size": 8192}
        for t in tiles]}],
}
json.dump(graph, open(sys.argv[1], "w"))
PY
}

# screenshot_pictures WORK NAME...: renders WORK/NAME.svg at the size it declares to WORK/NAME.png
# and checks it; returns 1 when any picture could not be rendered or came out blank.
screenshot_pictures() {
  local work=$1 failed=0 map size
  shift
  local flags=(--headless --disable-gpu --disable-quic --no-first-run
    --disable-background-networking --disable-component-update --disable-sync --hide-scrollbars)
  [ "$(id -u)" -eq 0 ] && flags+=(--no-sandbox)
  for map in "$@"; do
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
  return "$failed"
}
