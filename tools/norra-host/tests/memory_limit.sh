#!/usr/bin/env bash
# Runs norra-host under an address-space limit (prlimit --as) on a generated graph of 29 MB with
# 400,000 region slices: `layout --json --programs` must succeed within 1 GiB and stream its
# listing; `layout --json` must succeed within 72 MiB (2.5x of the text), since the graph is read
# in blocks and its text is never held whole (reading it whole, with the parser's index, took
# more than 120 MiB); a limit of 26 MiB (about two thirds of the 40 MiB it needs) must end in
# exit 2 with a message, never an abort; so must verifying its 178 MB layout document under
# 250 MiB.
# Usage: memory_limit.sh NORRA_HOST
set -u
tool=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 - "$work/graph.json" <<'PY'
import sys
with open(sys.argv[1], "w") as out:
    out.write('{"schedule": {"tile_count": 1}, "host_outputs": [')
    for b in range(400):
        out.write(("," if b else "") + '{"name": "b%d", "dtype": "u8", "shape": [], "slices": [' % b)
        out.write(",".join('{"tile": %d, "tile_address": 327680, "file_offset": %d, "size": 64}'
                           % (i % 4096, i * 64) for i in range(1000)))
        out.write("]}")
    out.write("]}\n")
PY
failed=0
if ! prlimit --as=$((1024 << 20)) "$tool" layout --json --programs "$work/graph.json" \
    >"$work/out" 2>"$work/err"; then
  echo "layout --json --programs failed under a 1 GiB limit:"; head -c 2000 "$work/err"
  failed=1
elif ! grep -q '"programs"' "$work/out"; then
  echo "no programs in the output"; failed=1
fi
if ! prlimit --as=$((72 << 20)) "$tool" layout --json "$work/graph.json" >"$work/out" \
    2>"$work/err"; then
  echo "layout --json failed under a 72 MiB limit:"; head -c 2000 "$work/err"
  failed=1
fi
prlimit --as=$((26 << 20)) "$tool" layout --json "$work/graph.json" >/dev/null 2>"$work/err"
status=$?
if [ "$status" -ne 2 ] || ! grep -q 'memory' "$work/err"; then
  echo "under a 26 MiB limit: exit status $status, expected 2 with a message:"
  head -c 2000 "$work/err"
  failed=1
fi
# A layout document too large for the limit: reading it runs out of memory, and says so (the
# parser's copy of the text once failed quietly and was read as "JSON Empty: no JSON found").
if ! prlimit --as=$((1024 << 20)) "$tool" layout --json --no-warnings "$work/graph.json" \
    >"$work/layout.json" 2>"$work/err"; then
  echo "layout --json failed under a 1 GiB limit:"; head -c 2000 "$work/err"
  failed=1
fi
prlimit --as=$((250 << 20)) "$tool" verify --no-warnings "$work/graph.json" \
  --layout "$work/layout.json" >/dev/null 2>"$work/err"
status=$?
if [ "$status" -ne 2 ] || ! grep -q 'layout.json: not enough memory to read it' "$work/err"; then
  echo "verify --layout under a 250 MiB limit: exit status $status, expected 2 saying so:"
  head -c 2000 "$work/err"
  failed=1
fi
exit "$failed"
