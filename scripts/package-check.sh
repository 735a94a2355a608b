#!/usr/bin/env bash
# The package as others use it: the plain Release build without presets (GCC 12 and clang 19),
# installed into a temporary prefix, the consumer project built and run against it and a second
# time from the source tree, the Python module imported from the prefix, and a Debian package.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${NORRA_JOBS:-$(nproc)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for compiler in g++ clang++-19; do
  echo "package-check: plain Release build with $compiler"
  cmake -S . -B "$work/build-$compiler" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER="$compiler" \
    -DNORRA_BUILD_PYTHON=ON -DPython_EXECUTABLE=/usr/bin/python3 \
    -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
  cmake --build "$work/build-$compiler" -j "$jobs"
done

echo "package-check: install into a temporary prefix and build the consumer against it"
cmake --install "$work/build-g++" --prefix "$work/prefix" >/dev/null
cmake -S examples/consumer -B "$work/consumer-installed" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/consumer-installed" -j "$jobs"
"$work/consumer-installed/lay_out_graph"
"$work/prefix/bin/norra-host" --version
site=$(find "$work/prefix" -name 'norra.cpython-*.so' -printf '%h\n')
PYTHONPATH="$site" /usr/bin/python3 -c 'import norra; print("python:", norra.plan_tile_to_host(5, 0x53000, 0x40, 512)[0])'

echo "package-check: the consumer with norra from the source tree (FetchContent)"
cmake -S examples/consumer -B "$work/consumer-source" -DNORRA_SOURCE_DIR="$PWD" >/dev/null
cmake --build "$work/consumer-source" -j "$jobs"
"$work/consumer-source/lay_out_graph"

echo "package-check: Debian package"
(cd "$work/build-g++" && cpack -G DEB >/dev/null && dpkg-deb --info ./*.deb | grep -E 'Package|Version')
echo "package-check: ok"
