#!/usr/bin/env bash
# The documents of plan, program, decode and run --json read back with jq, and held to what the
# tool says otherwise: a plan's packets cover the transfer and their decoded headers say where
# each packet goes; the words the decoder and the listing show are the document's; run's sizes
# are those of its files. Errors under --json are JSON lines with the text form's statuses.
# Usage: json_documents.sh TOOL TESTDATA_DIR SCRATCH_DIR
set -euo pipefail
tool=$1 testdata=$2 scratch=$3
command -v jq >/dev/null || { echo "jq is not installed (scripts/install-deps.sh)"; exit 77; }
cd "$testdata"
mkdir -p "$scratch"
failed=0
check() {
  local what=$1 expected=$2 got=$3
  if [ "$got" != "$expected" ]; then
    echo "$what: got '$got', expected '$expected'"
    failed=1
  fi
}

# Plans of both directions, one across many pages: the packets follow one another from the
# transfer's start, their bytes add up to its length, each lies in the page its host offset
# names, and each header decodes to the packet it heads, the same as decode --header says.
plans=(
  "to-tile --tile 5 --tile-address 0x50000 --host-offset 4064 --bytes 1200"
  "to-host --tile 7 --tile-address 0x1234 --host-offset 8 --bytes 200"
  "to-host --tile 4095 --tile-address 0x40000 --host-offset 0xff0 --bytes 70000"
)
for args in "${plans[@]}"; do
  # shellcheck disable=SC2086
  doc=$("$tool" plan $args --json)
  check "plan $args: packets covered" true "$(jq '.plan as $p | ($p.packets | length) == $p.packet_count
    and ([$p.packets[].bytes] | add) == $p.transfer.bytes
    and ([foreach $p.packets[] as $k ({at: $p.transfer.host_offset, ta: $p.transfer.tile_address};
          {at: (.at + $k.bytes), ta: (.ta + $k.bytes), ok: ($k.host_offset == .at and $k.tile_address == .ta)};
          .ok)] | all)
    and ([$p.packets[] | .page == ((.host_offset / 4096) | floor)] | all)' <<<"$doc")"
  check "plan $args: headers decode to their packets" true "$(jq '.plan as $p | [$p.packets[] |
    .header.decoded as $d | $d.bytes == .bytes and $d.host_offset == .host_offset
    and $d.physical_tile == $p.transfer.physical_tile
    and ($d.kind == (if $p.transfer.direction == "to_tile" then "host_to_tile" else "tile_to_host" end))] | all' <<<"$doc")"
  read -r w0 w1 < <(jq -r '.plan.packets[-1].header.words | "\(.word0) \(.word1)"' <<<"$doc")
  check "plan $args: last header through decode" \
    "$(jq -c '.plan.packets[-1].header' <<<"$doc")" \
    "$("$tool" decode --header "$w0" "$w1" --json | jq -c '.decode.header')"
done

# A long plan is one document with every packet, as many as the text form counts.
long=(plan to-host --tile 3 --tile-address 0 --host-offset 0 --bytes 0x1000000)
check "long plan" "$("$tool" "${long[@]}" | head -n 1 | sed 's/.*: \([0-9]*\) packets$/\1 \1/')" \
  "$("$tool" "${long[@]}" --json | jq -r '.plan | "\(.packet_count) \(.packets | length)"')"

# A program's words are the listing's, and decode gives the text of each instruction that reads
# nothing (the listing adds what sends read).
program=(program to-host --tile 5 --tile-address 0x53000 --host-offset 0x40 --bytes 512)
doc=$("$tool" "${program[@]}" --json)
check "program words as listed" \
  "$("$tool" "${program[@]}" | awk '/^instructions/ {i=1; next} /^packet words/ {i=0} i && $1 ~ /^[0-9]+$/ {print $2}' | xargs printf '%d\n')" \
  "$(jq '.program.instructions[].word' <<<"$doc")"
check "program packet words as listed" \
  "$("$tool" "${program[@]}" | awk '/^packet words/ {p=1; next} p && $1 ~ /^[0-9]+$/ {print $2, $3}')" \
  "$(jq -r '.program.packet_words[] | "\(.address) \(.word)"' <<<"$doc" | while read -r a w; do printf '0x%x 0x%08x\n' "$a" "$w"; done)"
mapfile -t words < <(jq '.program.instructions[].word' <<<"$doc")
check "program instructions through decode" \
  "$(jq -c '[.program.instructions[].text | sub(" ;.*"; "")]' <<<"$doc")" \
  "$("$tool" decode "${words[@]}" --json | jq -c '[.decode.instructions[].text]')"
check "program keys of to-host" '["kind","transfer","packet_address","zero_read_address","instructions","packet_words"]' \
  "$(jq -c '.program | keys_unsorted' <<<"$doc")"
check "program keys of command-read" '["kind","host_offset","packet_address","command_address","instructions","packet_words"]' \
  "$("$tool" program command-read --host-offset 0x2000 --json | jq -c '.program | keys_unsorted')"
check "program keys of a counted coordinator" '["kind","header_count","packet_address","instructions","packet_words"]' \
  "$("$tool" program coordinator --header-count 2 --json | jq -c '.program | keys_unsorted')"

# run: the sizes are the files', and the mirror graph gives its input back.
doc=$("$tool" run mirror.json --input run/mirror.in --output "$scratch/out.bin" --json)
check "run sizes" "$(stat -c %s run/mirror.in) $(stat -c %s "$scratch/out.bin")" \
  "$(jq -r '.run | "\(.input_bytes) \(.output_bytes)"' <<<"$doc")"
cmp -s run/mirror.in "$scratch/out.bin" || { echo "run: mirror output differs"; failed=1; }

# Errors are JSON lines, with stdout empty and the text form's status.
status_of() {
  set +e
  "$tool" "$@" >"$scratch/stdout" 2>"$scratch/stderr"
  echo $?
  set -e
}
errors=(
  "1 refused plan to-tile --tile 0 --tile-address 0x50004 --host-offset 0 --bytes 4 --json"
  "1 refused program to-tile --tile 5000 --tile-address 0x50000 --host-offset 0 --bytes 4 --json"
  "1 refused decode --header 1 2 --json"
  "2 input decode 0x1 0xfoo --json"
  "2 input plan to-tile --tile 0 --json"
  "2 input run mirror.json --input run/mirror.in --output - --json"
  "2 input run mirror.json --input run/example.in --output $scratch/never.bin --json"
  "1 refused run example.json --input run/example.in --output $scratch/never.bin --json"
)
for line in "${errors[@]}"; do
  read -r status kind args <<<"$line"
  # shellcheck disable=SC2086
  check "$args: status" "$status" "$(status_of $args)"
  check "$args: stdout" "" "$(cat "$scratch/stdout")"
  check "$args: error line" "$kind" "$(jq -r '.error.kind' "$scratch/stderr")"
done
[ ! -e "$scratch/never.bin" ] || { echo "run: a refused call wrote its output"; failed=1; }
exit "$failed"
