#!/usr/bin/env bash
# What the user typed comes back escaped: a path or argument holding control characters (an
# escape sequence, a newline) is shown with them as \xNN, on one line, and a long argument is cut
# with its full length said. An empty path is refused (exit 2), never taken for a path left out.
# Usage: echoes.sh NORRA_HOST TESTDATA
set -u
tool=$(realpath "$1") data=$(realpath "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
failed=0

esc=$'\e'
# A graph file whose name holds an escape sequence, with a syntax error in it.
printf '{' >"q${esc}[32mY.json"
long=$(printf 'a%.0s' $(seq 1 5000))

# check STATUS STDERR ARG...: the exit status and the whole of stderr (one line); stdout empty.
check() {
  local status=$1 expected=$2
  shift 2
  "$tool" "$@" >out 2>err
  local got=$?
  if [ "$got" -ne "$status" ] || ! printf '%s\n' "$expected" | cmp -s - err || [ -s out ]; then
    echo "FAILED: norra-host $(printf '%q ' "$@" | cut -c 1-200)"
    echo "  exit status $got, expected $status; stdout $(wc -c <out) bytes; stderr:"
    diff <(printf '%s\n' "$expected") err | sed 's/^/  /'
    failed=1
  fi
}

# Paths and arguments with control characters.
check 2 'norra-host: q\x1b[32mY.json:1:2: JSON syntax error while parsing object key - unexpected end of input; expected string literal' \
  layout "q${esc}[32mY.json"
check 2 'norra-host: cannot read "no\x0asuch.json": No such file or directory' layout $'no\nsuch.json'
check 2 'norra-host: cannot read "no\x0asuch.json": No such file or directory' \
  run $'no\nsuch.json' --input in --output out.bin
check 2 'norra-host: unknown command fro\x1b[1m' "fro${esc}[1m"
check 2 'norra-host: layout: unknown option --j\x1b[1m' layout "--j${esc}[1m"
check 2 'norra-host: unknown option --j\x1b[1m: options follow a command (norra-host --help)' \
  "--j${esc}[1m"
check 2 'norra-host: help: unknown command x\x1b[1m' help "x${esc}[1m"
check 2 'norra-host: verify: unexpected argument x\x1b[1m' verify "$data/example.json" "x${esc}[1m"
check 2 'norra-host: layout: --role: \x1b[1m not in {complete,split} (norra-host layout --help)' \
  layout --programs --role "${esc}[1m"
check 2 'norra-host: plan: DIRECTION: \x1b[1m not in {to-tile,to-host} (norra-host plan --help)' \
  plan "${esc}[1m" --tile 0 --tile-address 0 --host-offset 0 --bytes 4
# --json=X counts as --json: the message is a JSON line, the value escaped before JSON escapes it.
check 2 '{"error":{"kind":"input","message":"layout: Could not convert: --json = \\x1b[1m (norra-host layout --help)","location":null,"why":null}}' \
  layout "--json=${esc}[1m"
check 2 '{"error":{"kind":"input","message":"layout: unknown option --j\\x1b[1m","location":null,"why":null}}' \
  layout --json "--j${esc}[1m"
# A long argument is cut after 40 characters, with its length.
check 2 "norra-host: unknown command ${long:0:40}... (5000 characters)" "$long"
check 2 "norra-host: plan: DIRECTION: ${long:0:40}... (5000 characters) not in {to-tile,to-host} (norra-host plan --help)" \
  plan "$long" --tile 0 --tile-address 0 --host-offset 0 --bytes 4

# The page map's name, in the note that it was written.
"$tool" layout "$data/example.json" --svg "m${esc}[1m.svg" >/dev/null 2>err
printf 'norra-host: wrote the page map to m\\x1b[1m.svg\n' | cmp -s - err || {
  echo "FAILED: the page map's name:"
  cat -v err
  failed=1
}

# An empty path names no file: refused, whatever it would have meant when left out.
check 2 'norra-host: layout: GRAPH: the path is empty; omit GRAPH for the built-in example (norra-host layout --help)' \
  layout ""
check 2 'norra-host: verify: GRAPH: the path is empty; omit GRAPH for the built-in example (norra-host verify --help)' \
  verify ""
check 2 'norra-host: verify: --layout: the path is empty; omit --layout to lay the graph out (norra-host verify --help)' \
  verify "$data/example.json" --layout ""
check 2 'norra-host: layout: --svg: the path is empty (norra-host layout --help)' layout --svg ""
check 2 'norra-host: run: GRAPH: the path is empty (norra-host run --help)' \
  run "" --input "$data/run/mirror.in" --output -
check 2 'norra-host: run: --input: the path is empty (norra-host run --help)' \
  run "$data/mirror.json" --input "" --output -
check 2 'norra-host: run: --output: the path is empty (norra-host run --help)' \
  run "$data/mirror.json" --input "$data/run/mirror.in" --output ""
# Nothing was written by any of them.
leftover=$(ls -A | grep -v -x -e out -e err -e "q${esc}\[32mY.json" -e "m${esc}\[1m.svg")
[ -z "$leftover" ] || { echo "FAILED: files left: $leftover"; failed=1; }
exit "$failed"
