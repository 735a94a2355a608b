#!/usr/bin/env bash
# The packages as others use them:
# - plain Release builds without presets (GCC 12 and clang 19), installed into a temporary prefix;
# - C++ consumers of that install: norra::runtime alone with the JSON libraries hidden, the
#   component rules of find_package(norra), pkg-config, and the consumer from the source tree;
# - the Python package pip-installed offline into a venv of Debian's Python, and its wheel;
# - the split Debian packages, unpacked into a throwaway root (dpkg -x) and used from there.
# Everything runs outside the source tree, so nothing is imported or found from it by accident.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
jobs=${NORRA_JOBS:-$(nproc)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
no_json=(-DCMAKE_DISABLE_FIND_PACKAGE_simdjson=ON -DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON
         -DCMAKE_DISABLE_FIND_PACKAGE_fmt=ON)
fail() { echo "package-check: $*" >&2; exit 1; }

# Lays out a graph through the Python package, which must come from below the directory given,
# and checks its version.
python_layout='
import norra, os, sys
x = norra.Binding("x", "f32", [1500], [norra.RegionSlice(3, 0x50000, 0, 6000)])
z = norra.Binding("z", "f32", [512], [norra.RegionSlice(7, 0x52000, 0, 2048)])
schedule = norra.Schedule(tile_count=8, phases=[norra.Phase(norra.Phase.Exchange())])
graph = norra.ExecutableGraph(schedule=schedule, host_inputs=[x], host_outputs=[z])
layout = norra.build_host_layout(graph)
assert norra.verify_passed(norra.verify_layout(graph, layout))
assert norra.__version__ == sys.argv[1], (norra.__version__, sys.argv[1])
assert os.path.realpath(norra.__file__).startswith(os.path.realpath(sys.argv[2]) + "/"), norra.__file__
print(f"python: norra {norra.__version__} from {norra.__file__}: {len(layout.protocol.pages)} pages")
'

for compiler in g++ clang++-19; do
  echo "package-check: plain Release build with $compiler"
  cmake -S . -B "$work/build-$compiler" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER="$compiler" \
    -DNORRA_BUILD_PYTHON=ON -DPython_EXECUTABLE=/usr/bin/python3 \
    -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
  cmake --build "$work/build-$compiler" -j "$jobs"
done
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$work/build-g++/CMakeCache.txt")
[ -n "$version" ] || fail "no project version in the build tree"

echo "package-check: install into a temporary prefix"
prefix=$work/prefix
cmake --install "$work/build-g++" --prefix "$prefix" >/dev/null
"$prefix/bin/norra-host" --version
# Every installed header compiles on its own against the prefix (no header leans on another
# being included first, or on a header that is not installed), and none is an internal one.
headers=$(cd "$prefix/include" && find norra -name '*.hpp' | sort)
[ -n "$headers" ] || fail "no headers installed under $prefix/include"
for internal in norra/io/fields.hpp norra/runtime/layout_checks.hpp norra/exchange/checked.hpp \
                norra/runtime/checked.hpp; do
  [ ! -e "$prefix/include/$internal" ] || fail "internal header $internal is installed"
done
printf '%s\n' $headers | xargs -P "$jobs" -I{} sh -c \
  'printf "#include <%s>\n" "$1" | g++ -std=c++23 -fsyntax-only -Wall -Wextra -Werror -I"$2/include" -x c++ - ||
   { echo "package-check: installed header $1 does not compile on its own"; exit 255; }' _ {} "$prefix"
echo "package-check: $(printf '%s\n' $headers | wc -l) installed headers compile on their own"
site=$(find "$prefix" -name '_norra.cpython-*.so' -printf '%h\n')
(cd "$work" && PYTHONPATH="$site/.." /usr/bin/python3 -c "$python_layout" "$version" "$prefix")

# C++ consumers of a root holding norra (the prefix, or the unpacked Debian packages).
check_consumers() {
  local root=$1 name=$2
  echo "package-check: ($name) the consumer of norra::runtime alone, JSON libraries hidden"
  # (--no-warn-unused-cli: that the JSON packages are never looked for is the point.)
  cmake -S examples/consumer -B "$work/consumer-$name" -DCMAKE_PREFIX_PATH="$root" \
    --no-warn-unused-cli "${no_json[@]}" >/dev/null
  cmake --build "$work/consumer-$name" -j "$jobs" >/dev/null
  "$work/consumer-$name/lay_out_graph"

  echo "package-check: ($name) find_package(norra) finds only the packages of the components asked for"
  mkdir -p "$work/probe"
  cat >"$work/probe/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(norra_probe LANGUAGES CXX)
find_package(norra 0.1 CONFIG ${NORRA_PROBE_ARGUMENTS})
foreach(name exchange package compiler runtime model io norra)
  if(TARGET norra::${name})
    string(APPEND targets " ${name}")
  endif()
endforeach()
message(STATUS "probe: found=${norra_FOUND} targets:${targets}; ${norra_NOT_FOUND_MESSAGE}")
EOF
  probe() {
    rm -rf "$work/probe-build"
    cmake -S "$work/probe" -B "$work/probe-build" -DCMAKE_PREFIX_PATH="$root" "$@" 2>/dev/null \
      | sed -n 's/^-- probe: //p' || true
  }
  local below_io="exchange package compiler runtime model" got
  got=$(probe "-DNORRA_PROBE_ARGUMENTS=REQUIRED")
  [ "$got" = "found=1 targets: $below_io io norra; " ] || fail "find_package(norra): $got"
  got=$(probe "-DNORRA_PROBE_ARGUMENTS=COMPONENTS;io" -DCMAKE_DISABLE_FIND_PACKAGE_fmt=ON)
  [ "$got" = "found=0 targets: $below_io; norra::io needs fmt, not found" ] \
    || fail "find_package(norra COMPONENTS io) without fmt: $got"
  got=$(probe "-DNORRA_PROBE_ARGUMENTS=COMPONENTS;model;OPTIONAL_COMPONENTS;io" "${no_json[@]}")
  [ "$got" = "found=1 targets: $below_io; " ] \
    || fail "find_package(norra COMPONENTS model OPTIONAL_COMPONENTS io), no JSON libraries: $got"

  echo "package-check: ($name) the consumer through pkg-config (norra-runtime)"
  local pc_dir
  pc_dir=$(dirname "$(find "$root" -name norra-runtime.pc)")
  PKG_CONFIG_PATH=$pc_dir pkg-config --exists norra norra-exchange norra-model norra-io \
    || fail "pkg-config files missing in $pc_dir"
  # shellcheck disable=SC2046  # the flags are words
  c++ -std=c++23 examples/consumer/lay_out_graph.cpp -o "$work/pc-consumer-$name" \
    $(PKG_CONFIG_PATH=$pc_dir pkg-config --cflags --libs norra-runtime)
  "$work/pc-consumer-$name"
}
check_consumers "$prefix" installed

echo "package-check: the consumer with norra from the source tree (FetchContent), JSON libraries hidden"
cmake -S examples/consumer -B "$work/consumer-source" -DNORRA_SOURCE_DIR="$source_dir" \
  "${no_json[@]}" >/dev/null
cmake --build "$work/consumer-source" -j "$jobs" >/dev/null
"$work/consumer-source/lay_out_graph"

echo "package-check: pip install of the source tree into a venv of Debian's Python, offline"
/usr/bin/python3 -m venv --system-site-packages "$work/venv"
export CMAKE_BUILD_PARALLEL_LEVEL=$jobs
"$work/venv/bin/pip" install --quiet --no-index --no-build-isolation "$source_dir"
(cd "$work" && "$work/venv/bin/python" -c "$python_layout" "$version" "$work/venv")
venv_package=$("$work/venv/bin/python" -c 'import norra, os; print(os.path.dirname(norra.__file__))')
for file in __init__.pyi py.typed; do
  [ -f "$venv_package/$file" ] || fail "the venv's norra package has no $file"
done
"$work/venv/bin/pip" wheel --quiet --no-index --no-build-isolation --no-deps -w "$work/wheels" \
  "$source_dir"
wheel=$(find "$work/wheels" -name "norra-$version-cp3*-linux_*.whl")
[ -n "$wheel" ] || fail "pip wheel made no norra-$version wheel: $(ls "$work/wheels")"
# Asked of the archive itself: a listing piped into grep -q ends with a broken pipe under pipefail.
/usr/bin/python3 -c 'import sys, zipfile; sys.exit("norra/py.typed" not in zipfile.ZipFile(sys.argv[1]).namelist())' \
  "$wheel" || fail "$wheel has no py.typed"

echo "package-check: Debian packages"
(cd "$work/build-g++" && cpack -G DEB >/dev/null)
declare -A depends=(
  [libnorra-dev]="libsimdjson-dev, nlohmann-json3-dev (>= 3.11), libfmt-dev"
  [norra-host]="libc6"
  [python3-norra]="python3 (>= 3.11), python3 (<< 3.12), python3-numpy"
)
root=$work/root
for package in "${!depends[@]}"; do
  deb=$(find "$work/build-g++" -maxdepth 1 -name "${package}_${version}_*.deb")
  [ -n "$deb" ] || fail "no package $package"
  got=$(dpkg-deb -f "$deb" Depends)
  [[ "$got" == *"${depends[$package]}"* ]] || fail "$package Depends: $got"
  echo "package-check: $(basename "$deb"): Depends: $got"
  dpkg -x "$deb" "$root"
done
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
[ -f "$root/usr/lib/$multiarch/libnorra_runtime.a" ] || fail "no libraries in /usr/lib/$multiarch"
gzip -t "$root/usr/share/man/man1/norra-host.1.gz" || fail "no gzipped man page"
"$root/usr/bin/norra-host" layout >/dev/null
# The tool's completion and the example graphs the documentation runs come with it.
[ -f "$root/usr/share/bash-completion/completions/norra-host" ] || fail "no bash completion"
(cd "$root/usr/share/norra/examples" && "$root/usr/bin/norra-host" verify mirror.json >/dev/null) ||
  fail "the installed example graphs do not verify"
# The Python package goes where the system interpreter looks for packaged modules: Debian's
# deb_system layout (/usr/lib/python3/dist-packages).
system_site=$(/usr/bin/python3 -c 'import sysconfig; print(sysconfig.get_path("platlib", "deb_system"))')
[ -f "$root$system_site/norra/__init__.py" ] || fail "python3-norra does not install into $system_site"
(cd "$work" && PYTHONPATH="$root$system_site" /usr/bin/python3 -c "$python_layout" "$version" "$root")
check_consumers "$root/usr" debian
echo "package-check: ok"
