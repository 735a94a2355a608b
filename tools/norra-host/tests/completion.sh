#!/usr/bin/env bash
# The bash completion as bash runs it: the script sourced, COMP_WORDS and COMP_CWORD set as bash
# sets them for a command line, _norra_host called, COMPREPLY read. Every command's options are
# the ones its help lists, and values complete from the tool's choices and from files.
# Usage: completion.sh SCRIPT TOOL TESTDATA_DIR
set -uo pipefail
script=$1 tool=$2 testdata=$3
cd "$testdata"
# shellcheck source=/dev/null
source "$script" || exit 1
failed=0

# The words bash offers for LINE, sorted, on one line; a trailing space starts a new word.
complete_line() {
  local line=$1
  read -r -a COMP_WORDS <<<"$line"
  [[ $line == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _norra_host
  printf '%s\n' "${COMPREPLY[@]}" | sort | xargs
}
check() {
  local line=$1 expected=$2 got
  got=$(complete_line "$line")
  if [ "$got" != "$expected" ]; then
    echo "'$line': got '$got', expected '$expected'"
    failed=1
  fi
}

check "norra-host " "--help --version -V -h decode diff help layout plan program run stats verify"
check "norra-host la" "layout"
check "norra-host plan --t" "--tile --tile-address"
check "norra-host plan " "to-host to-tile"
check "norra-host plan --tile 5 to" "to-host to-tile"
check "norra-host program --tile 5 c" "command-read coordinator"
check "norra-host program to-tile --tile " ""
check "norra-host layout --role " "complete split"
check "norra-host layout --role s" "split"
check "norra-host layout --json exa" "example.json example_layout.json example_programs_layout.json example_swapped.json"
check "norra-host verify example.json --layout example_l" "example_layout.json"
check "norra-host run mirror.json --input run/m" "run/mirror.in"
check "norra-host run - --output - --input run/e" "run/example.in"
check "norra-host decode --header 0x1 0x2 --j" "--json"
check "norra-host decode 0x1 " ""
check "norra-host help " "decode diff help layout plan program run stats verify"
check "norra-host help verify " ""
check "norra-host diff example.json exa" "example.json example_layout.json example_programs_layout.json example_swapped.json"
check "norra-host diff --role " "complete split"
check "norra-host comp" ""  # the hidden command is not offered

# Each command's options are the ones its help lists, no more and no fewer.
for command in layout plan program verify run stats diff decode help; do
  listed=$("$tool" "$command" --help | grep -oE '(^|[ ,])--?[a-zA-Z][-a-zA-Z]*' | tr -d ' ,' | sort -u | xargs)
  check "norra-host $command -" "$listed"
done
exit "$failed"
