"""The stock neighbours' version is the project's one number, kept in ../VERSION."""

from pathlib import Path

from setuptools import setup

setup(version=(Path(__file__).resolve().parent.parent / "VERSION").read_text().strip())
