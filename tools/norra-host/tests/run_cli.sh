#!/usr/bin/env bash
# Runs norra-host as a user would and checks its exit status, and its stdout and stderr against
# golden files ("-" skips a comparison).
# Usage: run_cli.sh STATUS STDOUT_GOLDEN STDERR_GOLDEN -- COMMAND [ARG...]
set -u
expected_status=$1 stdout_golden=$2 stderr_golden=$3
shift 4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$@" >"$work/stdout" 2>"$work/stderr"
status=$?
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
  echo "--- stderr:"; head -c 4000 "$work/stderr"
fi
exit "$failed"
