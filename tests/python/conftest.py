"""Shared fixtures of the Python binding's tests.

The tests import the package from the build tree (CTest sets PYTHONPATH), as the backend does.
"""

import os
import threading

import pytest


def pytest_sessionfinish(session, exitstatus):
    # A test file that collects nothing is a broken test file, not a pass.
    if exitstatus == pytest.ExitCode.NO_TESTS_COLLECTED:
        session.exitstatus = pytest.ExitCode.TESTS_FAILED


@pytest.fixture(scope="session")
def cp():
    from tarnwick_platform import control_plane

    expected = os.environ.get("TARNWICK_PYTHON_PACKAGE_DIR")
    if expected:
        assert os.path.dirname(control_plane.__file__) == expected
    return control_plane


@pytest.fixture(autouse=True)
def clean_neighbours():
    """Each test starts with an empty provider catalogue and credential store."""
    from tarnwick_platform import cloud, credentials

    cloud.clear_providers()
    cloud.install_inventory_source(None)
    credentials.clear_credentials()
    yield
    cloud.clear_providers()
    cloud.install_inventory_source(None)
    credentials.clear_credentials()


class Recorder:
    """Collects calls made on any thread and lets a test wait for the n-th one."""

    def __init__(self):
        self._cond = threading.Condition()
        self.calls = []

    def record(self, *args, **kwargs):
        with self._cond:
            self.calls.append((args, kwargs))
            self._cond.notify_all()

    def wait_for(self, count, timeout=30.0):
        with self._cond:
            ok = self._cond.wait_for(lambda: len(self.calls) >= count, timeout)
        assert ok, f"waited for {count} calls, got {len(self.calls)}"
        return self.calls[:count]


@pytest.fixture
def recorder():
    return Recorder()


class ThreadFailures(Recorder):
    """Records each ExceptHookArgs that threading.excepthook is called with, once installed.

    pytest puts its own hook in place around each test's call, so a test installs this one in its
    body; monkeypatch puts pytest's back afterwards."""

    def __init__(self, monkeypatch):
        super().__init__()
        self._monkeypatch = monkeypatch

    def install(self):
        self._monkeypatch.setattr(threading, "excepthook", self.record)


@pytest.fixture
def thread_failures(monkeypatch):
    return ThreadFailures(monkeypatch)
