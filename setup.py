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
