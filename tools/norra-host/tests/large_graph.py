#!/usr/bin/env python3
"""Prints a graph too large for the byte-level model, on one output binding over 4096 tiles.

  sparse  16384 region slices of 4 bytes, each on a 4 KiB page of its own: a small file whose
          tile pages alone fill the model's page budget
  wide    4096 region slices of 15 KiB: an output file of 60 MiB, beyond the model's budget
"""
import sys

TILES = 4096
WINDOW = 0x50000  # the tile exchange window, where the region slices start
PAGE = 0x1000

mode = sys.argv[1]
if mode == "sparse":
    size, slices = 4, [(i % TILES, WINDOW + PAGE * (i // TILES)) for i in range(4 * TILES)]
elif mode == "wide":
    size, slices = 15 * 1024, [(t, WINDOW) for t in range(TILES)]
else:
    sys.exit("usage: large_graph.py sparse|wide")
out = sys.stdout
out.write('{"schedule": {"tile_count": %d}, "host_outputs": [{"name": "out", "dtype": "u8", '
          '"shape": [%d], "slices": [\n' % (TILES, size * len(slices)))
out.write(",\n".join('{"tile": %d, "tile_address": %d, "file_offset": %d, "size": %d}'
                     % (tile, address, size * i, size) for i, (tile, address) in enumerate(slices)))
out.write("\n]}]}\n")
