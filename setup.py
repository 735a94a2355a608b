"""Builds the norra Python package with CMake.

The extension norra._norra and the package's files (__init__.py with the version, the stubs,
py.typed) are what `cmake --install --component python` writes; build_ext configures a Release
build of the module alone (no tests, no tool) and installs that component into the wheel's tree.
Extra CMake arguments come from the environment variable NORRA_CMAKE_ARGS; the job count from
`build_ext --parallel N` or CMAKE_BUILD_PARALLEL_LEVEL.
"""

import os
import re
import shlex
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

SOURCE_DIR = Path(__file__).resolve().parent


def project_version() -> str:
    """The version of the CMake project, the one version of every part of norra."""
    text = (SOURCE_DIR / "CMakeLists.txt").read_text(encoding="utf-8")
    match = re.search(r"\bproject\(\s*\w+\s+VERSION\s+([0-9][0-9.]*)", text)
    if match is None:
        raise RuntimeError("setup.py: CMakeLists.txt has no project(... VERSION ...)")
    return match.group(1)


class CMakeBuild(build_ext):
    """Builds and installs the CMake component `python` in place of compiling the extension."""

    def run(self) -> None:
        if self.inplace or self.editable_mode:
            # In place would be the source tree's norra/, the C++ library's folder.
            raise SystemExit("setup.py: norra has no editable or in-place build: "
                             "pip install --no-build-isolation . (without -e)")
        super().run()

    def build_extension(self, ext: Extension) -> None:
        build_dir = Path(self.build_temp).resolve() / "cmake"
        # build_lib/norra/_norra.<suffix>: the install goes to build_lib, the package below it.
        package_root = Path(self.get_ext_fullpath(ext.name)).resolve().parent.parent
        configure = [
            "cmake", "-S", str(SOURCE_DIR), "-B", str(build_dir),
            "-DCMAKE_BUILD_TYPE=Release",
            "-DNORRA_BUILD_PYTHON=ON", "-DNORRA_BUILD_TESTS=OFF", "-DNORRA_BUILD_TOOLS=OFF",
            f"-DPython_EXECUTABLE={sys.executable}",
            "-DNORRA_PYTHON_INSTALL_DIR=.",
            *shlex.split(os.environ.get("NORRA_CMAKE_ARGS", "")),
        ]
        build = ["cmake", "--build", str(build_dir), "--target", "norra_python"]
        if self.parallel:
            build += ["--parallel", str(self.parallel)]
        install = ["cmake", "--install", str(build_dir), "--component", "python",
                   "--prefix", str(package_root)]
        for command in (configure, build, install):
            subprocess.run(command, check=True)


setup(
    version=project_version(),
    ext_modules=[Extension("norra._norra", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
)
