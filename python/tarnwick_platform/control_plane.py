"""The control plane: keeps the fleet inventory fresh and schedules recurring tests of its nodes.

It reads node and agent records from the trust registry, selects the nodes that may be tested
now and hands their ids, in one call, to the host's dispatch callback; two daemon threads repeat
the sync of the inventory and the scheduling pass.

This module is the control plane's Python face, written as Python is: its names are looked up
where Python code looks them up (this module's globals at each call, the loops object's
attributes and methods at each use, ``threading.Thread`` when a thread is made), so patches,
subclasses, autospec and introspection see what they would see of any Python module. The work is
done by the compiled core ``tarnwick_platform._control_plane``: the conversions of the
configuration, the selection's walk over the records and the two loop bodies. The core reads
exact ``dict``, ``list`` and ``str`` objects straight from their tables and reads everything else
(a dict subclass, another Mapping, a str subclass with its own ``__eq__``) through its own methods,
as this code would: a record's "node_id" by subscription, its "lifecycle" and "last_heartbeat"
by ``.get(key)``, a raw configuration's settings by ``.get(key, <missing>)``.

The neighbouring modules ``tarnwick_platform.registry``, ``.cloud`` and ``.credentials`` are bound
at import (``TrustRegistry``, ``_parse_timestamp``, ``sync_all``, ``has_credentials``);
``cloud.providers_with_api`` and ``sys.stderr`` are looked up at each use. ``bound_modules`` names
the file of each neighbour bound.
"""

import dataclasses
import importlib
import os
import sys
import threading
from datetime import datetime, timezone
from typing import Any

__all__ = [
    "UTC",
    "ControlPlaneConfig",
    "ControlPlaneLoops",
    "ScheduleDecision",
    "TrustRegistry",
    "dispatch_scheduled_tests",
    "select_test_targets",
]


_NEIGHBOURS = ("tarnwick_platform.registry", "tarnwick_platform.cloud",
               "tarnwick_platform.credentials")

_EXTEND_PATH_LINE = '__path__ = __import__("pkgutil").extend_path(__path__, __name__)'


def _missing_neighbour_message(name: str) -> str:
    """What to do when the neighbour module `name` cannot be found."""
    package = sys.modules.get("tarnwick_platform")
    searched = [str(p) for p in getattr(package, "__path__", [])]
    found = [n for n in _NEIGHBOURS if n in sys.modules]
    if found:
        what = (f"{name} is missing beside {', '.join(found)}: the tarnwick_platform package found "
                f"(folders {searched}) has only some of the three neighbour modules")
    else:
        what = (f"no neighbour modules are installed: tarnwick_platform (folders {searched}) has "
                f"no registry, cloud or credentials module")
    return (f"tarnwick_platform.control_plane needs {name}; {what}. A service installs its own "
            "tarnwick_platform package with those modules; when that package lives in another "
            "folder than the control plane's wheel, its __init__.py needs the line "
            f"{_EXTEND_PATH_LINE} (README: Installing into a Python service). For demos and tests, "
            "install the stock neighbours wheel (tarnwick-platform-stock-neighbours, built from "
            "python/ of the source tree).")


def _own_neighbour(stem: str) -> bool:
    """True for a neighbour module at `stem` (.py or a package) that is not another copy of ours."""
    if os.path.isdir(stem):
        return True
    try:
        with open(stem + ".py", encoding="utf-8", errors="replace") as source:
            return "\n__tarnwick_stock__ = True\n" not in source.read()
    except OSError:
        return False


def _checked_bound_modules(bound: dict[str, Any]) -> dict[str, str | None]:
    """{module name: file} of the neighbours bound; refuses the stock neighbours while another
    tarnwick_platform package with neighbour modules of its own is on sys.path (a service whose
    neighbours lose to ours would otherwise run against an empty registry unawares)."""
    files = {name: getattr(module, "__file__", None) for name, module in bound.items()}
    stock = [name for name, module in bound.items() if getattr(module, "__tarnwick_stock__", False)]
    if not stock:
        return files
    bound_dirs = {os.path.realpath(os.path.dirname(f)) for f in files.values() if f}
    others = []
    for entry in sys.path:
        if not isinstance(entry, str):
            continue
        package = os.path.join(entry or os.getcwd(), "tarnwick_platform")
        if not os.path.isdir(package) or os.path.realpath(package) in bound_dirs:
            continue
        if any(_own_neighbour(os.path.join(package, n)) for n in ("registry", "cloud", "credentials")):
            others.append(package)
    if others:
        raise ImportError(
            "tarnwick_platform.control_plane found the stock neighbours ("
            + ", ".join(files[name] or name for name in stock)
            + "; least real forms, for demos and tests) while another tarnwick_platform package "
            "with its own neighbour modules is on sys.path at " + ", ".join(others)
            + ". A service installs only the control-plane wheel and lets its own package take it "
            "in (README: Installing into a Python service): uninstall the stock neighbours from "
            "this environment (pip uninstall tarnwick-platform-stock-neighbours), or take that "
            "package off sys.path if it is not the one to bind.",
            name="tarnwick_platform.control_plane")
    return files


def _import_neighbours() -> dict[str, Any]:
    """{module name: module} of the three neighbours. A neighbour that cannot be found fails with a
    ModuleNotFoundError that keeps its `name` and says what to do; one that raises while it is
    imported fails with its own exception."""
    bound = {}
    for name in _NEIGHBOURS:
        try:
            bound[name] = importlib.import_module(name)
        except ModuleNotFoundError as missing:
            if missing.name not in (name, "tarnwick_platform"):
                raise  # a module that the neighbour itself imports: its own failure, as it is
            raise ModuleNotFoundError(_missing_neighbour_message(name), name=missing.name,
                                      path=missing.path) from missing
    return bound


_neighbours = _import_neighbours()
bound_modules: dict[str, str | None] = _checked_bound_modules(_neighbours)
_cloud = _neighbours["tarnwick_platform.cloud"]
del _neighbours

from tarnwick_platform.registry import TrustRegistry, _parse_timestamp  # noqa: E402
from tarnwick_platform.cloud import sync_all  # noqa: E402
from tarnwick_platform.credentials import has_credentials  # noqa: E402
from tarnwick_platform import _control_plane as _core  # noqa: E402

__version__: str = _core.__version__

UTC = timezone.utc


@dataclasses.dataclass
class ControlPlaneConfig:
    """The typed configuration of the control plane: the two loop intervals (seconds), the test
    mode and parallelism handed to every dispatch, and the heartbeat staleness threshold
    (seconds). Building it checks nothing."""

    sync_interval_seconds: float = 3600.0
    test_interval_seconds: float = 21600.0
    test_mode: str = "quick"
    test_parallel: int = 1
    heartbeat_stale_after_seconds: float = 60.0


@dataclasses.dataclass
class ScheduleDecision:
    """The outcome of one target selection: every node the registry lists, by id, in exactly one
    of the four lists, each in registry order."""

    eligible: list = dataclasses.field(default_factory=list)
    skipped_decommissioned: list = dataclasses.field(default_factory=list)
    skipped_no_heartbeat: list = dataclasses.field(default_factory=list)
    skipped_stale: list = dataclasses.field(default_factory=list)


def _resolve_config(raw):
    """Builds a ControlPlaneConfig from a raw mapping of settings (or None): each of the five keys
    named like the fields is converted when present (a value that already has the field's type
    is kept as it is), defaults fill in the rest. Raises TypeError for a `raw` that is not a
    mapping or a value of a kind its field cannot take, and ValueError for one that cannot be
    read; the message names the key."""
    (sync_interval, test_interval, mode, parallel, stale_after) = _core.resolve_config(raw)
    return ControlPlaneConfig(sync_interval_seconds=sync_interval,
                              test_interval_seconds=test_interval, test_mode=mode,
                              test_parallel=parallel, heartbeat_stale_after_seconds=stale_after)


def select_test_targets(registry, *, heartbeat_stale_after_seconds, now=None):
    """Sorts every node record of `registry` into one list of a new ScheduleDecision, in registry
    order: lifecycle "decommissioned"; else no agent or no usable heartbeat; else a heartbeat
    older than the threshold (stale); else eligible. `now` (default: the current UTC time) is the
    reference instant. The ids listed are the records' own objects. Like Python code, the call
    holds the GIL and gives other threads their turn every few dozen records."""
    threshold = _core.seconds(heartbeat_stale_after_seconds, "heartbeat_stale_after_seconds")
    decision = ScheduleDecision()
    moment = datetime.now(UTC) if now is None else now
    nodes = registry.list_nodes()
    agents = registry.list_agents()
    _core.select_into(decision, nodes, agents, threshold, moment, globals())
    return decision


def dispatch_scheduled_tests(registry, dispatch_fn, cfg, *, now=None):
    """One scheduling pass: selects with cfg.heartbeat_stale_after_seconds and, when some node is
    eligible, calls dispatch_fn(node_ids=[...], mode=cfg.test_mode, parallel=cfg.test_parallel)
    once. Returns the decision, whose `eligible` is the very list the callback was given."""
    threshold = _core.seconds(cfg.heartbeat_stale_after_seconds, "cfg.heartbeat_stale_after_seconds")
    decision = select_test_targets(registry, heartbeat_stale_after_seconds=threshold, now=now)
    if decision.eligible:
        dispatch_fn(node_ids=decision.eligible, mode=cfg.test_mode, parallel=cfg.test_parallel)
    return decision


class _LoopThread(threading.Thread):
    """A loop thread of ControlPlaneLoops: a threading.Thread whose name is also set in the
    operating system when it runs."""

    def run(self):
        """Names the thread in the operating system, then runs threading.Thread.run."""
        _core.name_this_thread(self.name)
        threading.Thread.run(self)


class ControlPlaneLoops:
    """Runs the control plane in the background: the thread "cp-sync" calls sync_fn(registry) at
    start and then once per config.sync_interval_seconds, whenever some cloud provider with an
    API has credentials; the thread "cp-scheduler" runs dispatch_scheduled_tests(registry,
    dispatch_fn, config) once per config.test_interval_seconds, the first one interval after it
    starts. An Exception raised by that work goes to on_error(loop, exc), with loop "sync" or
    "scheduler", and the loop goes on."""

    def __init__(self, registry, dispatch_fn, config, *, sync_fn=None, on_error=None):
        """Holds the registry, the callbacks and the configuration; an absent or empty sync_fn or
        on_error becomes the cloud module's sync_all or _default_log_error, resolved now. Starts
        nothing."""
        self.registry = registry
        self.dispatch_fn = dispatch_fn
        self.config = config
        self.sync_fn = sync_fn if sync_fn else sync_all
        self.on_error = on_error if on_error else _default_log_error
        self._stop = threading.Event()
        self._threads = []

    def start(self):
        """Creates the daemon threads "cp-sync" (target: self._sync_loop) and "cp-scheduler"
        (target: self._scheduler_loop), lists them in _threads and starts them in that order.
        Returns at once. Each running thread holds the object."""
        sync = _LoopThread(target=self._sync_loop, name="cp-sync", daemon=True)
        scheduler = _LoopThread(target=self._scheduler_loop, name="cp-scheduler", daemon=True)
        self._threads = [sync, scheduler]
        for thread in self._threads:
            thread.start()

    def stop(self, *, timeout=5.0):
        """Sets the stop event, then joins each listed thread for up to `timeout` seconds (a
        number; each join gets the whole limit). A thread still busy after its join ends at its
        next wait."""
        limit = _core.seconds(timeout, "timeout")
        if limit > threading.TIMEOUT_MAX:
            limit = None  # more than threading can wait for: no limit, as for an infinite one
        self._stop.set()
        for thread in self._threads:
            thread.join(limit)

    def _sync_loop(self):
        """The body of "cp-sync", run on the calling thread; an exception that would end the thread
        is raised to the caller as it is."""
        _core.sync_loop(self)

    def _scheduler_loop(self):
        """The body of "cp-scheduler", run on the calling thread; an exception that would end the
        thread is raised to the caller as it is."""
        _core.scheduler_loop(self, globals())

    def _has_credentials_for_any(self):
        """True when some provider of cloud.providers_with_api() has credentials."""
        return _core.has_credentials_for_any(_cloud.providers_with_api(), has_credentials)


def _default_log_error(loop, exc):
    """Writes "[control-plane:<loop>] error: <exc>\\n" to sys.stderr as it is at the call."""
    sys.stderr.write("[control-plane:%s] error: %s\n" % (loop, exc))
