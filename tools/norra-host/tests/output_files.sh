#!/usr/bin/env bash
# Output files are all or nothing: the file the user named is replaced only by a complete new
# one, and nothing but that file is ever left in its folder.
#   - a signal (TERM, INT, HUP) while the output is open leaves the old file as it was, no
#     temporary file, and the process ends by that signal. The command is held at the point where
#     its output file is open by a graph or input file that is a pipe nobody writes yet;
#   - a write refused by the file size limit (ulimit -f) is an error, exit 2, with the old file kept;
#   - many commands writing one page map at once leave one of their maps, whole and well-formed;
#   - a replaced file keeps its permissions; a new one has those of the umask; a symbolic link
#     stays; /dev/stdout sent to a file is written in place.
# Usage: output_files.sh NORRA_HOST TESTDATA
set -u
set -m  # background commands keep SIGINT, as they would when started from a terminal
tool=$(realpath "$1") data=$(realpath "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
failed=0
fail() {
  echo "FAILED: $*"
  failed=1
}

# The folder must hold exactly the files named.
expect_entries() {
  local folder=$1 expected=$2 actual
  actual=$(ls -A "$folder" | tr '\n' ' ')
  [ "$actual" = "$expected" ] || fail "$3: $folder holds '$actual', expected '$expected'"
}

expect_stderr() {
  local expected=$1 what=$2
  printf '%s\n' "$expected" | diff -u - err >/dev/null || {
    fail "$what: stderr differs"
    diff -u <(printf '%s\n' "$expected") err
  }
}

# A signal while the output is open: COMMAND reads the pipe `in`, writes out/FILE.
signal_case() {
  local signal=$1 file=$2
  shift 2
  rm -rf out in && mkdir out && mkfifo in
  printf 'old %s\n' "$file" >"out/$file"
  "$@" 2>err &
  local pid=$! tries=0
  # The temporary file appears beside the old one once the output is open.
  until [ "$(ls -A out | wc -l)" -eq 2 ]; do
    tries=$((tries + 1))
    if [ "$tries" -gt 600 ] || ! kill -0 "$pid" 2>/dev/null; then
      fail "$signal $file: no temporary file appeared"
      exec 3<>in 3>&-
      wait "$pid"
      return
    fi
    sleep 0.05
  done
  kill -s "$signal" "$pid"
  # Should the signal not end it, the command meets the end of its input instead of waiting.
  exec 3<>in 3>&-
  wait "$pid"
  local status=$?
  local expected=$((128 + $(kill -l "$signal")))
  [ "$status" -eq "$expected" ] || fail "$signal $file: exit status $status, expected $expected"
  [ "$(cat "out/$file")" = "old $file" ] || fail "$signal $file: the old file was changed"
  expect_entries out "$file " "$signal $file"
}

for signal in TERM INT HUP; do
  signal_case "$signal" o.bin "$tool" run "$data/mirror.json" --input in --output out/o.bin
  signal_case "$signal" m.svg "$tool" layout in --svg out/m.svg
done

# Past the file size limit (512 bytes): the write is refused, and the old file stays.
limit_case() {
  local file=$1
  shift
  rm -rf out && mkdir out
  printf 'old %s\n' "$file" >"out/$file"
  (ulimit -f 1 && exec "$@" >/dev/null 2>err)
  local status=$?
  [ "$status" -eq 2 ] || fail "ulimit $file: exit status $status, expected 2"
  expect_stderr "norra-host: cannot write \"out/$file\": File too large" "ulimit $file"
  [ "$(cat "out/$file")" = "old $file" ] || fail "ulimit $file: the old file was changed"
  expect_entries out "$file " "ulimit $file"
}
limit_case o.bin "$tool" run "$data/mirror.json" --input "$data/run/mirror.in" --output out/o.bin
limit_case m.svg "$tool" layout "$data/example.json" --svg out/m.svg

# Concurrent writers of one map, of two graphs (maps of 4 KB and 60 KB): each run replaces the
# file whole, so it is always one of the two maps, well-formed.
rm -rf out && mkdir out
for graph in example many_slices; do
  "$tool" layout "$data/$graph.json" --svg "$graph.svg" >/dev/null 2>&1 ||
    fail "the map of $graph was not written"
done
for round in 1 2 3 4 5 6 7 8 9 10; do
  pids=()
  for graph in many_slices example many_slices example many_slices example many_slices example; do
    "$tool" layout "$data/$graph.json" --svg out/same.svg >/dev/null 2>&1 &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do
    wait "$pid" || fail "round $round: a writer failed"
  done
  xmllint --noout out/same.svg 2>/dev/null || fail "round $round: the map is not well-formed"
  cmp -s example.svg out/same.svg || cmp -s many_slices.svg out/same.svg ||
    fail "round $round: the map is neither of the two"
  expect_entries out "same.svg " "round $round"
done

# Permissions: a replaced file keeps its own, a new file gets those of the umask.
rm -rf out && mkdir out
printf 'old\n' >out/kept.svg && chmod 600 out/kept.svg
(umask 027 && "$tool" layout "$data/example.json" --svg out/kept.svg \
  >/dev/null 2>&1 && "$tool" layout "$data/example.json" --svg out/new.svg >/dev/null 2>&1) ||
  fail "the maps were not written"
[ "$(stat -c %a out/kept.svg)" = 600 ] || fail "the replaced file has mode $(stat -c %a out/kept.svg)"
[ "$(stat -c %a out/new.svg)" = 640 ] || fail "the new file has mode $(stat -c %a out/new.svg)"
xmllint --noout out/kept.svg out/new.svg || fail "a written map is not well-formed"
# Through a symbolic link, the file it names is replaced and the link stays.
ln -s kept.svg out/link.svg
"$tool" layout "$data/many_slices.json" --svg out/link.svg >/dev/null 2>&1 || fail "link not written"
[ -L out/link.svg ] || fail "the symbolic link was replaced"
cmp -s many_slices.svg out/kept.svg || fail "the file the link names was not replaced"
expect_entries out "kept.svg link.svg new.svg " "permissions"
# /dev/stdout sent to a file is written in place: the file stdout is open on is not replaced.
: >out/stream.bin
inode=$(stat -c %i out/stream.bin)
"$tool" run "$data/mirror.json" --input "$data/run/mirror.in" --output /dev/stdout \
  >out/stream.bin 2>err || fail "run --output /dev/stdout failed"
[ "$(stat -c %i out/stream.bin)" = "$inode" ] || fail "run --output /dev/stdout replaced the file"
cmp -s "$data/run/mirror.in" out/stream.bin || fail "run --output /dev/stdout wrote other bytes"
exit "$failed"
