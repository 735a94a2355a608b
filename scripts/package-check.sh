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
# The package puts the module where the system interpreter looks for packaged modules: Debian's
# deb_system layout (/usr/lib/python3/dist-packages) when it has one.
system_site=$(/usr/bin/python3 -c '
import sys, sysconfig
scheme = "deb_system" if "deb_system" in sysconfig.get_scheme_names() else None
path = sysconfig.get_path("platlib", scheme) if scheme else sysconfig.get_path("platlib", vars={"platbase": "/usr"})
assert path in sys.path or scheme is None, path
print(path)')
contents=$(dpkg-deb -c "$work"/build-g++/*.deb)
if ! grep -q " \.$system_site/norra\.cpython-" <<<"$contents"; then
  echo "package-check: the package does not install the Python module into $system_site:"
  grep -i python <<<"$contents" || true
  exit 1
fi
echo "package-check: the package installs the Python module into $system_site"
echo "package-check: ok"
