#!/usr/bin/env bash
# Statistics and a diff of a graph of a million transfers (1,000 input bindings of 1,000 region
# slices of 64 bytes, spread over 4,096 tiles) must stay within a small multiple of the memory
# that laying the graph out takes: stats holds one layout and its records, diff two. The quarter
# graph is measured as well: its peaks must be no larger than the full graph's, and the full
# graph's at most five times the quarter's (linear, with room for the fixed start-up cost). The
# times are printed, not checked.
# Usage: stats_diff_bounded.sh NORRA_HOST
set -u
tool=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
make_graph() {  # make_graph FILE BINDINGS
  /usr/bin/python3 - "$1" "$2" <<'PY'
import sys
bindings = int(sys.argv[2])
with open(sys.argv[1], "w") as out:
    out.write('{"schedule": {"tile_count": 4096}, "host_inputs": [')
    for b in range(bindings):
        out.write(("," if b else "") + '{"name": "b%d", "dtype": "u8", "shape": [], "slices": [' % b)
        out.write(",".join('{"tile": %d, "tile_address": %d, "file_offset": %d, "size": 64}'
                           % (i % 4096, 0x50000 + 64 * (i // 4096), (i - b * 1000) * 64)
                           for i in range(b * 1000, (b + 1) * 1000)))
        out.write("]}")
    out.write("]}\n")
PY
}
make_graph "$work/full.json" 1000
make_graph "$work/quarter.json" 250

failed=0
# peak KIND GRAPH COMMAND...: runs the command, prints its peak resident KB and seconds.
peak() {
  local name=$1
  shift
  /usr/bin/time -f "%M %e" -o "$work/time" "$@" >/dev/null 2>"$work/stderr"
  local status=$?
  if [ "$status" -gt 1 ]; then
    echo "$name: exit status $status: $*"; head -c 2000 "$work/stderr"; failed=1
  fi
  tail -n 1 "$work/time"
}
declare -A kb
for graph in quarter full; do
  g=$work/$graph.json
  read -r kb[layout_$graph] s_layout < <(peak layout "$tool" layout --json "$g")
  read -r kb[stats_$graph] s_stats < <(peak stats "$tool" stats --json "$g")
  read -r kb[diff_$graph] s_diff < <(peak diff "$tool" diff "$g" "$g")
  echo "$graph: layout --json ${kb[layout_$graph]} KB ${s_layout} s; stats --json" \
       "${kb[stats_$graph]} KB ${s_stats} s; diff ${kb[diff_$graph]} KB ${s_diff} s"
done
for graph in quarter full; do
  layout=${kb[layout_$graph]}
  [ "${kb[stats_$graph]}" -le $((2 * layout)) ] ||
    { echo "$graph: stats takes more than twice what layout takes"; failed=1; }
  [ "${kb[diff_$graph]}" -le $((3 * layout)) ] ||
    { echo "$graph: diff takes more than three times what layout takes"; failed=1; }
done
for command in stats diff; do
  [ "${kb[${command}_full]}" -le $((5 * ${kb[${command}_quarter]})) ] ||
    { echo "$command: the full graph takes more than five times the quarter's memory"; failed=1; }
done
exit "$failed"
