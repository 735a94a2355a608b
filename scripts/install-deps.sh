#!/usr/bin/env bash
# Installs the Debian (bookworm) packages the build, the tests and the tools need, when missing.
# Usage: scripts/install-deps.sh [extra-package ...]
set -euo pipefail

packages=(
  g++ cmake ninja-build
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libcli11-dev libfmt-dev
  clang-19 clang-tidy-19 clang-format-19 libclang-rt-19-dev
  libxml2-utils gcovr valgrind
  libsimdjson-dev jq
  python3 python3-dev pybind11-dev python3-pybind11 python3-pytest python3-numpy
  python3-venv python3-pip python3-setuptools python3-wheel pkg-config dpkg-dev
  chromium gnuplot-nox
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
