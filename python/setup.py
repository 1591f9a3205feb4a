"""The stock neighbours: the package tarnwick_platform without the control plane itself.

The control plane (control_plane.py, its compiled core and its stubs) lies in the same source
folder, so that the build tree is one whole package; it comes in its own wheel (the root's
pyproject.toml), so this one leaves it out. The version is the project's one number, ../VERSION.
"""

from pathlib import Path

from setuptools import setup
from setuptools.command.build_py import build_py


class WithoutControlPlane(build_py):
    def find_package_modules(self, package, package_dir):
        return [entry for entry in super().find_package_modules(package, package_dir)
                if entry[1] != "control_plane"]


setup(version=(Path(__file__).resolve().parent.parent / "VERSION").read_text().strip(),
      cmdclass={"build_py": WithoutControlPlane})
