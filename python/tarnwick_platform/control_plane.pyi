# Type stubs of tarnwick_platform.control_plane (control_plane.py beside this file).
#
# CI checks them against the module itself (mypy's stubtest), so a change of a name, a parameter
# or a default in control_plane.py must be made here too.

import threading
from collections.abc import Callable, Iterable, Mapping
from dataclasses import dataclass
from datetime import datetime, tzinfo
from typing import Any, Protocol

__all__ = [
    "UTC",
    "ControlPlaneConfig",
    "ControlPlaneLoops",
    "ScheduleDecision",
    "TrustRegistry",
    "dispatch_scheduled_tests",
    "select_test_targets",
]

__version__: str

# Module name ("tarnwick_platform.registry", ...) -> the file of the module bound at import.
bound_modules: dict[str, str | None]

UTC: tzinfo

# Bound from the neighbouring modules at import: the host's own registry, cloud and credentials.
TrustRegistry: Any

_parse_timestamp: Callable[[Any], datetime | None]
sync_all: Callable[[Any], object]
has_credentials: Callable[[Any], bool]

class _Registry(Protocol):
    def list_nodes(self) -> Iterable[Mapping[str, Any]]: ...
    def list_agents(self) -> Iterable[Mapping[str, Any]]: ...

class _DispatchFn(Protocol):
    def __call__(self, *, node_ids: list[str], mode: str, parallel: int) -> object: ...

class _SyncFn(Protocol):
    def __call__(self, registry: Any, /) -> object: ...

class _OnError(Protocol):
    # The loops hand it only an Exception, so a callback annotated with Exception fits.
    def __call__(self, loop: str, exc: Exception, /) -> object: ...

@dataclass
class ControlPlaneConfig:
    sync_interval_seconds: float = 3600.0
    test_interval_seconds: float = 21600.0
    test_mode: str = "quick"
    test_parallel: int = 1
    heartbeat_stale_after_seconds: float = 60.0

@dataclass
class ScheduleDecision:
    eligible: list[str] = ...
    skipped_decommissioned: list[str] = ...
    skipped_no_heartbeat: list[str] = ...
    skipped_stale: list[str] = ...

def _resolve_config(raw: Mapping[str, Any] | None) -> ControlPlaneConfig: ...
def select_test_targets(
    registry: _Registry, *, heartbeat_stale_after_seconds: float, now: datetime | None = None
) -> ScheduleDecision: ...
def dispatch_scheduled_tests(
    registry: _Registry,
    dispatch_fn: _DispatchFn,
    cfg: ControlPlaneConfig,
    *,
    now: datetime | None = None,
) -> ScheduleDecision: ...
def _default_log_error(loop: object, exc: object) -> None: ...

class _LoopThread(threading.Thread): ...

class ControlPlaneLoops:
    def __init__(
        self,
        registry: _Registry,
        dispatch_fn: _DispatchFn,
        config: ControlPlaneConfig,
        *,
        sync_fn: _SyncFn | None = None,
        on_error: _OnError | None = None,
    ) -> None: ...
    registry: _Registry
    dispatch_fn: _DispatchFn
    config: ControlPlaneConfig
    sync_fn: _SyncFn
    on_error: _OnError
    _stop: threading.Event
    _threads: list[threading.Thread]
    def start(self) -> None: ...
    def stop(self, *, timeout: float = 5.0) -> None: ...
    def _sync_loop(self) -> None: ...
    def _scheduler_loop(self) -> None: ...
    def _has_credentials_for_any(self) -> bool: ...
