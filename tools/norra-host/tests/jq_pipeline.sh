#!/usr/bin/env bash
# The main-job pipeline as scripts read it: `scripts/run.sh --json | jq ...`, run from another
# directory with a graph path relative to it. run.sh uses the build tree the tests run in
# (NORRA_RUN_BUILD_DIR), so no other tree is configured; its stdout must be the JSON alone.
# Usage: jq_pipeline.sh REPO BUILD_DIR TESTDATA_DIR
set -euo pipefail
repo=$1 build=$2 testdata=$3
command -v jq >/dev/null || { echo "jq is not installed (scripts/install-deps.sh)"; exit 77; }
cd "$testdata"
export NORRA_RUN_BUILD_DIR=$build
failed=0
check() {
  local what=$1 expected=$2 got=$3
  if [ "$got" != "$expected" ]; then
    echo "$what: got '$got', expected '$expected'"
    failed=1
  fi
}

# Host offsets are numbers: jq's max compares them as numbers. (As hex strings it picked
# "0xc40" over "0x2000".) The command read's word lies on the command page, the highest input.
check "max input host offset" 8192 \
  "$("$repo/scripts/run.sh" --json 2>/dev/null | jq '[.layout.inputs[].host_offset] | max')"
check "max input host offset of example.json" 8192 \
  "$("$repo/scripts/run.sh" example.json --json 2>/dev/null | jq '[.layout.inputs[].host_offset] | max')"
# The bindings table and the per-transfer keys answer without recomputing.
check "end of binding y" 6272 \
  "$("$repo/scripts/run.sh" --json 2>/dev/null | jq '.layout.bindings[] | select(.name == "y") | .end')"
check "packets of the outputs" 9 \
  "$("$repo/scripts/run.sh" --json 2>/dev/null | jq '[.layout.outputs[].packets] | add')"
# Stdout is one JSON document and nothing else.
check "documents on stdout" 1 "$("$repo/scripts/run.sh" --json 2>/dev/null | jq -s 'length')"

# verify --json and the JSON lines on stderr, read the same way.
tool=$build/tools/norra-host/norra-host
check "verify passed" true "$("$tool" verify --json 2>/dev/null | jq '.verify.passed')"
set +e
stderr=$("$tool" layout bad/below_window.json --json 2>&1 >/dev/null)
status=$?
set -e
check "refused status" 1 "$status"
check "refused slice" '"input" 1 1' \
  "$(jq -r '.error.location | "\"\(.side)\" \(.binding) \(.slice)"' <<<"$stderr")"
exit "$failed"
