#!/usr/bin/env bash
# Long listings in bounded memory: `plan` of 262,144 packets (31 MB of text) and `layout
# --programs` of a 1,100-slice graph (15 MB) must succeed under an address-space limit of 100 MB,
# which holding the listing would exceed.
#
# A sanitizer build reserves terabytes of address space for its shadow memory and cannot start
# under such a limit; it is checked instead on its peak resident memory, which may grow by at
# most 64 MB over that of `--version`.
# Usage: bounded_memory.sh NORRA_HOST GRAPH
set -u
tool=$1 graph=$2
limit_bytes=100000000
growth_kb=65536
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A small quarantine keeps a sanitizer build's freed memory from counting as growth.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=16"

peak_kb() {
  /usr/bin/time -f %M -o "$work/peak" "$@" >/dev/null 2>"$work/stderr"
  local status=$?
  cat "$work/peak" | tail -n 1
  return $status
}

if (prlimit --as=$limit_bytes "$tool" --version >/dev/null 2>&1) 2>/dev/null; then
  mode=limit
else
  mode=resident
  base_kb=$(peak_kb "$tool" --version) || { echo "norra-host --version failed"; exit 1; }
  echo "note: $tool cannot start under an address-space limit (a sanitizer build);" \
       "checking peak resident memory against ${base_kb} KB + ${growth_kb} KB instead"
fi

failed=0
check() {
  if [ "$mode" = limit ]; then
    prlimit --as=$limit_bytes "$@" >/dev/null 2>"$work/stderr"
    status=$?
    detail="under a ${limit_bytes}-byte address-space limit"
  else
    kb=$(peak_kb "$@")
    status=$?
    detail="peak ${kb} KB"
    if [ "$status" -eq 0 ] && [ "$kb" -gt $((base_kb + growth_kb)) ]; then
      echo "too much memory ($detail): $*"
      failed=1
    fi
  fi
  if [ "$status" -ne 0 ]; then
    echo "exit status $status ($detail): $*"
    head -c 2000 "$work/stderr"
    failed=1
  fi
}

check "$tool" plan to-host --tile 0 --tile-address 0 --host-offset 0 --bytes 0x4000000
check "$tool" layout --programs --role split "$graph"
exit "$failed"
