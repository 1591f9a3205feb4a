"""The build of the compiled module for pyproject.toml: CMake builds it, setuptools packs it.

The project's CMake is configured with the tests, benchmarks, host program and fuzzers off, so
the build needs only what the module does (GCC, CMake, simdjson, nlohmann-json, pybind11 and the
Python headers), builds the module's target alone in Release, and installs its component
("python": the module and its stubs) stripped into the folder setuptools packs.
"""

import os
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

SOURCE_DIR = Path(__file__).resolve().parent


def missing_build_tools():
    """What this interpreter lacks to build the wheel, each with how to get it; empty when ready."""
    missing = []
    if sys.implementation.name != "cpython" or not (3, 11) <= sys.version_info[:2] <= (3, 13):
        missing.append(
            f"CPython 3.11 to 3.13: this is {sys.implementation.name} {sys.version.split()[0]} "
            f"({sys.executable}); the module is built for CPython 3.11 to 3.13 (the system's "
            "/usr/bin/python3 is 3.11), so run the build with one of those (or a venv made from it)")
    try:
        import wheel  # noqa: F401  (setuptools builds wheels through it)
    except ImportError:
        missing.append(
            f"the wheel package in this environment ({sys.executable}): pip install "
            "--no-build-isolation builds with the environment's own setuptools and wheel; make "
            "the venv with --system-site-packages so that Debian's python3-wheel is seen "
            "(scripts/setup.sh installs it), or build the wheel with /usr/bin/python3 -m build "
            "--wheel --no-isolation and install that file")
    for tool in ("cmake",):
        if shutil.which(tool) is None:
            missing.append(f"{tool} on PATH (scripts/setup.sh installs it)")
    return missing


if not {"sdist", "egg_info", "--version", "--name"} & set(sys.argv[1:]):
    if missing := missing_build_tools():
        sys.exit("tarnwick-platform-control-plane cannot be built here; it needs "
                 + "; and ".join(missing) + ".")


class CMakeModule(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class BuildWithCMake(build_ext):
    def build_extension(self, ext):
        build_dir = Path(self.build_temp).resolve() / "cmake"
        # get_ext_fullpath is <root>/tarnwick_platform/control_plane<suffix>; the install
        # component holds the folder tarnwick_platform/ itself.
        package_root = Path(self.get_ext_fullpath(ext.name)).resolve().parent.parent
        configure = [
            "cmake", "-S", str(SOURCE_DIR), "-B", str(build_dir),
            "-DCMAKE_BUILD_TYPE=Release",
            "-DTARNWICK_BUILD_TESTS=OFF", "-DTARNWICK_BUILD_APPS=OFF",
            "-DTARNWICK_BUILD_BENCH=OFF", "-DTARNWICK_BUILD_FUZZ=OFF",
            "-DTARNWICK_BUILD_PYTHON=ON",
            f"-DPython_EXECUTABLE={sys.executable}",
            "-DTARNWICK_PYTHON_INSTALL_DIR=.",
        ]
        if shutil.which("ninja") and not (build_dir / "CMakeCache.txt").exists():
            configure += ["-G", "Ninja"]
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(max(1, (os.cpu_count() or 2) // 2))
        self._run(configure)
        self._run(["cmake", "--build", str(build_dir), "--target", "tarnwick_python_control_plane",
                   "--parallel", jobs])
        self._run(["cmake", "--install", str(build_dir), "--component", "python",
                   "--prefix", str(package_root), "--strip"])

    @staticmethod
    def _run(command):
        print("+", " ".join(command), flush=True)
        subprocess.run(command, check=True)


setup(
    ext_modules=[CMakeModule("tarnwick_platform.control_plane")],
    cmdclass={"build_ext": BuildWithCMake},
)
