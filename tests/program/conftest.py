"""Fixtures of the host program's tests; the helpers live in program_harness.py."""

import os

import pytest

from program_harness import RunningProgram


@pytest.fixture(scope="session")
def program():
    path = os.environ.get("TARNWICK_PROGRAM")
    if not path:
        pytest.fail("TARNWICK_PROGRAM is not set; run these tests through CTest")
    return path


@pytest.fixture
def start(program):
    """start(*args, env=None, merged=False) -> RunningProgram, killed at the end of the test."""
    started = []

    def _start(*args, env=None, merged=False):
        running = RunningProgram(program, *args, env=env, merged=merged)
        started.append(running)
        return running

    yield _start
    for running in started:
        running.close()
