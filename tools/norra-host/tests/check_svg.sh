#!/usr/bin/env bash
# Writes the page map of the built-in example and checks that it is well-formed XML with one row
# per host page (3 for the example) and the command page marked once.
# Usage: check_svg.sh NORRA_HOST GOLDEN_SVG
set -eu
tool=$1 golden=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$tool" layout --svg "$work/map.svg" >/dev/null 2>&1
xmllint --noout "$work/map.svg"
rows=$(grep -c 'class="page-row"' "$work/map.svg")
[ "$rows" -eq 3 ] || { echo "expected 3 page rows, found $rows"; exit 1; }
command_pages=$(grep -c 'class="command-page"' "$work/map.svg")
[ "$command_pages" -eq 1 ] || { echo "expected 1 command page, found $command_pages"; exit 1; }
diff -u "$golden" "$work/map.svg"
