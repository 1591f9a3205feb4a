"""The loops behave as the same class written in Python would: the module's names and the
object's methods are looked up where Python code would look them up, each running thread holds
its object, and a failure that ends a thread goes through threading.excepthook."""

import contextlib
import gc
import threading
import weakref
from unittest import mock

import pytest

from tarnwick_platform import cloud, credentials

NEVER = 3600.0
FAST = 0.001


def config(cp, sync=NEVER, test=NEVER):
    return cp.ControlPlaneConfig(sync_interval_seconds=sync, test_interval_seconds=test)


def with_credentials():
    cloud.register_provider("aws")
    credentials.set_credentials("aws", b"secret")


@contextlib.contextmanager
def overridden(cp, how, name, replacement):
    """The class whose `name` is `replacement`: a subclass, or ControlPlaneLoops patched."""
    if how == "subclass":
        yield type("HostLoops", (cp.ControlPlaneLoops,), {name: replacement})
    elif how == "patch.object":
        with mock.patch.object(cp.ControlPlaneLoops, name, replacement):
            yield cp.ControlPlaneLoops
    else:  # a mock standing in for the method, as tests patch one
        with mock.patch.object(cp.ControlPlaneLoops, name, return_value=replacement(None)):
            yield cp.ControlPlaneLoops


@contextlib.contextmanager
def running(loops):
    loops.start()
    try:
        yield loops
    finally:
        loops.stop(timeout=30)


def test_the_scheduler_loop_calls_the_module_level_pass_as_it_stands(cp):
    called = threading.Event()
    seen = []

    def patched(registry, dispatch_fn, config):
        seen.append((registry, dispatch_fn, config))
        called.set()

    registry, dispatch = cp.TrustRegistry(), lambda **kwargs: None
    config = cp.ControlPlaneConfig(sync_interval_seconds=3600, test_interval_seconds=0.001)
    with mock.patch("tarnwick_platform.control_plane.dispatch_scheduled_tests", patched):
        loops = cp.ControlPlaneLoops(registry, dispatch, config)
        loops.start()
        try:
            assert called.wait(30)
        finally:
            loops.stop(timeout=5)
    assert seen[0] == (registry, dispatch, config)


def test_both_threads_are_listed_before_the_first_sync_runs(cp):
    with_credentials()
    for _ in range(50):
        listed, synced = [], threading.Event()

        def sync(registry):
            listed.append(len(loops._threads))
            synced.set()

        loops = cp.ControlPlaneLoops(cp.TrustRegistry(), lambda **kw: None, config(cp), sync_fn=sync)
        loops.start()
        try:
            assert synced.wait(30)
        finally:
            loops.stop(timeout=5)
        assert listed == [2]


HOW = ["subclass", "patch.object", "mock return_value"]


@pytest.mark.parametrize("how", HOW)
def test_the_sync_loop_asks_the_credentials_check_through_the_object(cp, how):
    # No provider has credentials: only the override lets the sync run, on its thread.
    synced = []
    done = threading.Event()

    def sync(registry):
        synced.append(threading.current_thread().name)
        done.set()

    with overridden(cp, how, "_has_credentials_for_any", lambda self: True) as cls:
        with running(cls(cp.TrustRegistry(), print, config(cp), sync_fn=sync)):
            assert done.wait(30)
    assert synced == ["cp-sync"]


@pytest.mark.parametrize("how", HOW)
def test_an_override_that_says_no_keeps_the_sync_from_running(cp, how):
    with_credentials()
    synced = []
    with overridden(cp, how, "_has_credentials_for_any", lambda self: False) as cls:
        loops = cls(cp.TrustRegistry(), print, config(cp), sync_fn=synced.append)
        loops._stop.set()
        loops._sync_loop()  # the first pass only: the event is set
    assert synced == []


@pytest.mark.parametrize("how", ["subclass", "patch.object"])
@pytest.mark.parametrize("body,thread_name", [("_sync_loop", "cp-sync"), ("_scheduler_loop", "cp-scheduler")])
def test_start_runs_the_bodies_looked_up_through_the_object(cp, how, body, thread_name):
    ran, done = [], threading.Event()

    def replacement(self):
        ran.append((self, threading.current_thread().name))
        done.set()

    with overridden(cp, how, body, replacement) as cls:
        with running(cls(cp.TrustRegistry(), print, config(cp))) as loops:
            assert done.wait(30)
    assert ran == [(loops, thread_name)]


def test_a_subclass_may_wrap_the_bodies_and_call_the_originals(cp):
    entered = []
    synced = threading.Event()

    class Logged(cp.ControlPlaneLoops):
        def _sync_loop(self):
            entered.append("sync")
            super()._sync_loop()

        def _scheduler_loop(self):
            entered.append("scheduler")
            super()._scheduler_loop()

        def _has_credentials_for_any(self):
            return True

    with running(Logged(cp.TrustRegistry(), print, config(cp), sync_fn=lambda r: synced.set())) as loops:
        assert synced.wait(30)
    for thread in loops._threads:
        thread.join()
    assert sorted(entered) == ["scheduler", "sync"]


def test_each_running_thread_holds_its_object(cp):
    with_credentials()
    turns = threading.Semaphore(0)
    loops = cp.ControlPlaneLoops(cp.TrustRegistry(), print, config(cp, sync=FAST),
                                 sync_fn=lambda registry: turns.release())
    alive = weakref.ref(loops)
    loops.start()
    stop, threads = loops._stop, loops._threads
    del loops
    gc.collect()
    assert alive() is not None
    for _ in range(3):  # cp-sync goes on syncing for the object it holds
        assert turns.acquire(timeout=30)
    assert alive() is not None and all(thread.is_alive() for thread in threads)
    stop.set()
    for thread in threads:
        thread.join()
    gc.collect()
    assert alive() is None  # let go of once both threads have ended


def cycle_through_a_callback_of_its_host(cp):
    class Host:
        def __init__(self):
            self.loops = cp.ControlPlaneLoops(cp.TrustRegistry(), print, config(cp),
                                              on_error=self.report)

        def report(self, loop, exc):
            pass

    return weakref.ref(Host().loops)


def cycle_through_a_thread_that_never_started(cp):
    # A Python class's start() that fails at its second thread leaves that thread listed, its
    # target (the bound method) holding the object.
    starts, real_start = [], threading.Thread.start

    def start_once(thread):
        starts.append(thread)
        if len(starts) == 2:
            raise RuntimeError("can't start new thread")
        real_start(thread)

    loops = cp.ControlPlaneLoops(cp.TrustRegistry(), print, config(cp), sync_fn=lambda r: None)
    with mock.patch.object(threading.Thread, "start", start_once):
        with pytest.raises(RuntimeError, match="can't start new thread"):
            loops.start()
    with pytest.raises(RuntimeError, match="before it is started"):
        loops.stop(timeout=30)
    starts[0].join()
    return weakref.ref(loops)


@pytest.mark.parametrize("make_cycle", [cycle_through_a_callback_of_its_host,
                                        cycle_through_a_thread_that_never_started])
def test_an_object_left_only_in_a_cycle_is_collected(cp, make_cycle):
    alive = make_cycle(cp)
    gc.collect()
    assert alive() is None


def raise_from(exc):
    def callback(*args, **kwargs):
        raise exc

    return callback


# (case, thread index, how it is set up: keyword arguments of the loops and a monkeypatch step,
# the exception type the thread ends with)
ENDINGS = {
    "KeyboardInterrupt from sync_fn": (
        0, lambda cp, mp: {"sync_fn": raise_from(KeyboardInterrupt("stop"))}, KeyboardInterrupt),
    "SystemExit from the dispatch callback": (
        1, lambda cp, mp: {"dispatch_fn": raise_from(SystemExit(3))}, SystemExit),
    "a failing on_error": (
        0, lambda cp, mp: {"sync_fn": raise_from(ValueError("first")),
                           "on_error": raise_from(LookupError("on_error broke"))}, LookupError),
    "a failing credentials check": (
        0, lambda cp, mp: mp.setattr(cp, "has_credentials", raise_from(OSError("store gone"))) or {},
        OSError),
}


def loops_for(cp, monkeypatch, setup):
    from datetime import datetime, timezone

    with_credentials()
    now = datetime.now(timezone.utc)
    registry = cp.TrustRegistry([{"node_id": "n1"}], [{"node_id": "n1", "last_heartbeat": now}])
    given = {"dispatch_fn": lambda **kw: None, **setup(cp, monkeypatch)}
    dispatch_fn = given.pop("dispatch_fn")
    return cp.ControlPlaneLoops(registry, dispatch_fn, config(cp, sync=FAST, test=FAST), **given)


@pytest.mark.parametrize("index,setup,ending", ENDINGS.values(), ids=ENDINGS.keys())
def test_a_failure_that_ends_a_thread_goes_through_threading_excepthook(
    cp, monkeypatch, thread_failures, index, setup, ending
):
    thread_failures.install()
    with running(loops_for(cp, monkeypatch, setup)) as loops:
        ended, other = loops._threads[index], loops._threads[1 - index]
        ((failure,), _), = thread_failures.wait_for(1)
        ended.join()
        assert other.is_alive()  # the other loop goes on
    assert failure.exc_type is ending and isinstance(failure.exc_value, ending)
    assert failure.exc_traceback is failure.exc_value.__traceback__
    assert failure.thread is ended


@pytest.mark.parametrize("index,setup,ending", ENDINGS.values(), ids=ENDINGS.keys())
def test_the_default_hook_reports_as_for_any_python_thread(
    cp, monkeypatch, capsys, index, setup, ending
):
    monkeypatch.setattr(threading, "excepthook", threading.__excepthook__)
    with running(loops_for(cp, monkeypatch, setup)) as loops:
        loops._threads[index].join()
    err = capsys.readouterr().err
    if ending is SystemExit:  # Python's hook passes over SystemExit silently
        assert err == ""
        return
    name = ["cp-sync", "cp-scheduler"][index]
    assert err.startswith(f"Exception in thread {name}:\nTraceback (most recent call last):\n")
    last = {KeyboardInterrupt: "KeyboardInterrupt: stop\n", LookupError: "LookupError: on_error broke\n",
            OSError: "OSError: store gone\n"}[ending]
    assert err.endswith(last)
    if ending is LookupError:  # raised while the sync's failure was being handled
        assert "ValueError: first\n\nDuring handling of the above exception" in err
