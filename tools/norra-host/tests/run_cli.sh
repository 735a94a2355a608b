#!/usr/bin/env bash
# Runs norra-host as a user would and checks its exit status, and its stdout and stderr against
# golden files ("-" skips a comparison, "text:MESSAGE" expects the one line MESSAGE). Instead of a golden file, "full" sends that stream to
# /dev/full (a disk with no space left), and "closed" (stdout only) to a pipe whose reader has
# gone away.
# Usage: run_cli.sh STATUS STDOUT_GOLDEN STDERR_GOLDEN -- COMMAND [ARG...]
set -u
expected_status=$1 stdout_golden=$2 stderr_golden=$3
shift 4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

stdout_file=$work/stdout stderr_file=$work/stderr
for stream in stdout stderr; do
  golden_var=${stream}_golden
  case ${!golden_var} in
    text:*)
      printf '%s\n' "${!golden_var#text:}" >"$work/expected_$stream"
      printf -v "$golden_var" '%s' "$work/expected_$stream"
      ;;
  esac
done
[ "$stdout_golden" = full ] && stdout_file=/dev/full && stdout_golden=-
[ "$stderr_golden" = full ] && stderr_file=/dev/full && stderr_golden=-
if [ "$stdout_golden" = closed ]; then
  # The reader exits at once; the command must write more than a pipe buffer to meet EPIPE.
  "$@" 2>"$stderr_file" | true
  status=${PIPESTATUS[0]}
  stdout_golden=-
else
  "$@" >"$stdout_file" 2>"$stderr_file"
  status=$?
fi
failed=0
if [ "$status" -ne "$expected_status" ]; then
  echo "exit status $status, expected $expected_status"
  failed=1
fi
for stream in stdout stderr; do
  golden=$stdout_golden
  [ "$stream" = stderr ] && golden=$stderr_golden
  if [ "$golden" != - ] && ! diff -u "$golden" "$work/$stream"; then
    echo "$stream differs from $golden"
    failed=1
  fi
done
if [ "$failed" -ne 0 ]; then
  [ -f "$work/stderr" ] && { echo "--- stderr:"; head -c 4000 "$work/stderr"; }
fi
exit "$failed"
