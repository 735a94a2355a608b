#!/usr/bin/env bash
# Hardware limits and default addresses have one owner, the library: the tool and the Python
# binding import its constants instead of spelling the numbers again. Fails listing every
# non-test source line above the library that spells one of them.
# Usage: no_hardware_literals.sh REPOSITORY_ROOT
set -u
root=$1
literals='0x3ffff|0x54000|0x50000|0x50020|0x50160|0x20000000|4095|4096|0x100000'
found=$(cd "$root" && grep -rnwiE "$literals" --include='*.cpp' --include='*.hpp' --include='*.py' \
  tools python | grep -vE '_test\.(cpp|hpp)|/tests/|/test_[^/]*\.py')
if [ -n "$found" ]; then
  echo "hardware literals above the library (use the library's constants):"
  echo "$found"
  exit 1
fi
