"""What a Python caller sees of the module's surface: errors that name the argument, signatures
that inspect and help() read, and the version."""

import inspect
import pathlib
import re
import sys
import threading
from datetime import datetime, timezone

import pytest

NOW = datetime(2026, 12, 31, 4, 24, 37, tzinfo=timezone.utc)


class SpyRegistry:
    def __init__(self):
        self.calls = []

    def list_nodes(self):
        self.calls.append("list_nodes")
        return [{"node_id": "a"}]

    def list_agents(self):
        self.calls.append("list_agents")
        return [{"node_id": "a", "last_heartbeat": NOW}]


def select(cp, registry, **kwargs):
    return cp.select_test_targets(registry, **kwargs)


def dispatch(cp, registry, **kwargs):
    return cp.dispatch_scheduled_tests(registry, print, cp.ControlPlaneConfig(), **kwargs)


# (call, message): every one a TypeError raised before the registry is touched. The argument
# errors are Python's own for functions written in Python; the values the module reads itself name
# the argument.
ARGUMENT_ERRORS = [
    (
        lambda cp, r: select(cp, r, heartbeat_stale_after_seconds="60"),
        "heartbeat_stale_after_seconds: expected a number of seconds, got '60'",
    ),
    (
        lambda cp, r: select(cp, r),
        "select_test_targets() missing 1 required keyword-only argument: "
        "'heartbeat_stale_after_seconds'",
    ),
    (
        lambda cp, r: select(cp, r, heartbeat_stale_after=60),
        "select_test_targets() got an unexpected keyword argument 'heartbeat_stale_after'",
    ),
    (
        lambda cp, r: cp.select_test_targets(r, 60),
        "select_test_targets() takes 1 positional argument but 2 were given",
    ),
    (
        lambda cp, r: cp.select_test_targets(r, registry=r, heartbeat_stale_after_seconds=60),
        "select_test_targets() got multiple values for argument 'registry'",
    ),
    (
        lambda cp, r: cp.dispatch_scheduled_tests(r, print),
        "dispatch_scheduled_tests() missing 1 required positional argument: 'cfg'",
    ),
    (
        lambda cp, r: cp.dispatch_scheduled_tests(r),
        "dispatch_scheduled_tests() missing 2 required positional arguments: 'dispatch_fn' and "
        "'cfg'",
    ),
    (
        lambda cp, r: dispatch(cp, r, nwo=NOW),
        "dispatch_scheduled_tests() got an unexpected keyword argument 'nwo'",
    ),
    (
        lambda cp, r: cp.ControlPlaneLoops(r, print, cp.ControlPlaneConfig(), print),
        "ControlPlaneLoops.__init__() takes 4 positional arguments but 5 were given",
    ),
    (
        lambda cp, r: cp.ControlPlaneLoops(r, print, cp.ControlPlaneConfig(), on_eror=print),
        "ControlPlaneLoops.__init__() got an unexpected keyword argument 'on_eror'",
    ),
    (
        lambda cp, r: cp.ControlPlaneLoops(r, print),
        "ControlPlaneLoops.__init__() missing 1 required positional argument: 'config'",
    ),
    (
        lambda cp, r: cp.ControlPlaneLoops(r, print, cp.ControlPlaneConfig()).stop(1.0),
        "ControlPlaneLoops.stop() takes 1 positional argument but 2 were given",
    ),
    (
        lambda cp, r: cp.ControlPlaneLoops(r, print, cp.ControlPlaneConfig()).stop(timeout="5"),
        "timeout: expected a number of seconds, got '5'",
    ),
    (
        # No limit is no value: a shutdown that could hang is refused at once.
        lambda cp, r: cp.ControlPlaneLoops(r, print, cp.ControlPlaneConfig()).stop(timeout=None),
        "timeout: expected a number of seconds, got None (NoneType)",
    ),
    (
        lambda cp, r: cp.ControlPlaneLoops(r, print, cp.ControlPlaneConfig()).stop(timout=5),
        "ControlPlaneLoops.stop() got an unexpected keyword argument 'timout'",
    ),
    (
        lambda cp, r: cp._resolve_config({}, {}),
        "_resolve_config() takes 1 positional argument but 2 were given",
    ),
    (
        lambda cp, r: cp._resolve_config(),
        "_resolve_config() missing 1 required positional argument: 'raw'",
    ),
    (
        lambda cp, r: cp._default_log_error("sync"),
        "_default_log_error() missing 1 required positional argument: 'exc'",
    ),
]


@pytest.mark.parametrize("call,message", ARGUMENT_ERRORS)
def test_argument_errors_name_the_argument(cp, call, message):
    registry = SpyRegistry()
    with pytest.raises(TypeError) as caught:
        call(cp, registry)
    shown = str(caught.value)
    if sys.version_info >= (3, 13):
        # From 3.13 on, Python's own error for a misspelt keyword goes on with its guess.
        shown = re.sub(r"\. Did you mean '\w+'\?$", "", shown)
    assert shown == message
    assert registry.calls == []


def test_arguments_by_keyword_and_defaults_still_work(cp):
    registry = SpyRegistry()
    decision = cp.select_test_targets(registry=registry, heartbeat_stale_after_seconds=60, now=NOW)
    assert decision.eligible == ["a"]
    assert cp.select_test_targets(registry, heartbeat_stale_after_seconds=60, now=None).skipped_stale
    assert cp._resolve_config(raw=None) == cp._resolve_config(None) == cp.ControlPlaneConfig()
    loops = cp.ControlPlaneLoops(registry=registry, dispatch_fn=print, config=cp.ControlPlaneConfig())
    loops.stop(timeout=float("inf"))


@pytest.mark.parametrize("field", ["sync_interval_seconds", "test_interval_seconds"])
def test_a_loop_meeting_a_bad_interval_names_the_field_in_its_report(cp, capsys, monkeypatch, field):
    monkeypatch.setattr(threading, "excepthook", threading.__excepthook__)  # Python's own report
    config = cp.ControlPlaneConfig(**{field: "5"})  # the record itself checks nothing
    loops = cp.ControlPlaneLoops(SpyRegistry(), print, config)
    thread_name = "cp-sync" if field == "sync_interval_seconds" else "cp-scheduler"
    loops.start()
    try:
        thread = next(t for t in loops._threads if t.name == thread_name)
        thread.join()
        assert not thread.is_alive()
    finally:
        loops.stop(timeout=30.0)
    err = capsys.readouterr().err
    assert err.startswith(f"Exception in thread {thread_name}:\nTraceback (most recent call last):\n")
    assert err.endswith(
        f"TypeError: config.{field}: expected a number of seconds, got '5' (str)\n"
    )


def test_a_pass_meeting_a_bad_threshold_names_the_field_in_the_reported_line(cp, capfd):
    config = cp.ControlPlaneConfig(test_interval_seconds=0.001, heartbeat_stale_after_seconds="60")
    reported = threading.Event()

    def on_error(loop, exc):
        cp._default_log_error(loop, exc)
        reported.set()

    loops = cp.ControlPlaneLoops(SpyRegistry(), print, config, on_error=on_error)
    loops.start()
    try:
        assert reported.wait(30)
    finally:
        loops.stop(timeout=30.0)
    assert (
        "[control-plane:scheduler] error: cfg.heartbeat_stale_after_seconds: expected a number "
        "of seconds, got '60'\n" in capfd.readouterr().err
    )


@pytest.mark.parametrize(
    "name,signature",
    [
        ("select_test_targets", "(registry, *, heartbeat_stale_after_seconds, now=None)"),
        ("dispatch_scheduled_tests", "(registry, dispatch_fn, cfg, *, now=None)"),
        ("_resolve_config", "(raw)"),
        ("_default_log_error", "(loop, exc)"),
        ("ControlPlaneLoops", "(registry, dispatch_fn, config, *, sync_fn=None, on_error=None)"),
        ("ControlPlaneLoops.stop", "(self, *, timeout=5.0)"),
        ("ControlPlaneLoops.start", "(self)"),
    ],
)
def test_signatures_give_the_real_parameter_names(cp, name, signature):
    target = cp
    for part in name.split("."):
        target = getattr(target, part)
    assert str(inspect.signature(target)) == signature
    assert target.__doc__ and not target.__doc__.startswith(part)  # the doc is the text alone


def test_help_shows_module_functions_as_the_modules_own(cp):
    import pydoc

    text = pydoc.render_doc(cp.select_test_targets, renderer=pydoc.plaintext)
    assert "select_test_targets(registry, *, heartbeat_stale_after_seconds, now=None)\n" in text
    assert "PyCapsule" not in text


@pytest.mark.parametrize("name", ["select_test_targets", "dispatch_scheduled_tests", "_resolve_config",
                                  "_default_log_error", "ControlPlaneLoops", "ControlPlaneLoops.start",
                                  "ControlPlaneLoops.stop", "ControlPlaneLoops._sync_loop",
                                  "ControlPlaneLoops._scheduler_loop",
                                  "ControlPlaneLoops._has_credentials_for_any",
                                  "ControlPlaneConfig", "ScheduleDecision"])
def test_names_are_the_modules_own_with_their_qualified_names(cp, name):
    target = cp
    for part in name.split("."):
        target = getattr(target, part)
    assert target.__qualname__ == name and target.__module__ == cp.__name__


def test_all_lists_the_public_names(cp):
    assert sorted(cp.__all__) == sorted(
        name for name in vars(cp) if not name.startswith("_") and name not in
        {"annotations", "bound_modules", "dataclasses", "datetime", "has_credentials", "importlib",
         "os", "sync_all", "sys", "threading", "timezone", "Any"})
    namespace = {}
    exec(f"from {cp.__name__} import *", namespace)
    assert {"select_test_targets", "ControlPlaneLoops", "UTC"} <= set(namespace)


def test_every_public_callable_has_a_docstring(cp):
    for name in dir(cp):
        value = getattr(cp, name)
        if callable(value) and not name.startswith("__"):
            assert (value.__doc__ or "").strip(), name


def test_version_is_the_projects_one_number(cp):
    version_file = pathlib.Path(__file__).resolve().parents[2] / "VERSION"
    assert cp.__version__ == version_file.read_text().strip()
