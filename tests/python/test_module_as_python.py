"""What a Python host does to a Python module, done to this one: patches of its names, subclasses
of its records and of the loops, attributes of the loops object, autospec, enums, mappings with
their own lookups, patched threading. Each works as on the same module written in Python.

CI runs this file twice: from the build tree, and against the package installed from its wheel
(tests/packaging/fresh_clone.sh)."""

import enum
import os
import subprocess
import sys
import threading
from datetime import datetime, timedelta, timezone
from unittest import mock

import pytest

from tarnwick_platform import cloud, credentials

NOW = datetime(2026, 12, 31, 12, 0, 0, tzinfo=timezone.utc)
NEVER = 3600.0
FAST = 0.001


def fleet(cp):
    return cp.TrustRegistry(
        [{"node_id": "fresh"}, {"node_id": "retired", "lifecycle": "decommissioned"}],
        [{"node_id": "fresh", "last_heartbeat": NOW}, {"node_id": "retired", "last_heartbeat": NOW}],
    )


def with_credentials():
    cloud.register_provider("aws")
    credentials.set_credentials("aws", b"secret")


class TestModuleNames:
    def test_a_patched_selection_is_what_the_pass_runs(self, cp):
        chosen = cp.ScheduleDecision(eligible=["chosen"])
        dispatched = []
        with mock.patch("tarnwick_platform.control_plane.select_test_targets",
                        return_value=chosen) as patched:
            decision = cp.dispatch_scheduled_tests(fleet(cp), lambda **kw: dispatched.append(kw),
                                                   cp.ControlPlaneConfig(), now=NOW)
        assert decision is chosen and dispatched[0]["node_ids"] == ["chosen"]
        patched.assert_called_once()

    def test_patched_record_classes_are_the_ones_built(self, cp):
        class Decision(cp.ScheduleDecision):
            pass

        class Config(cp.ControlPlaneConfig):
            pass

        with mock.patch.object(cp, "ScheduleDecision", Decision), \
                mock.patch.object(cp, "ControlPlaneConfig", Config):
            decision = cp.select_test_targets(fleet(cp), heartbeat_stale_after_seconds=60, now=NOW)
            config = cp._resolve_config({"test_parallel": 3})
        assert type(decision) is Decision and decision.eligible == ["fresh"]
        assert type(config) is Config and config.test_parallel == 3

    def test_autospec_refuses_a_wrong_call(self, cp):
        with mock.patch("tarnwick_platform.control_plane.select_test_targets", autospec=True) as patched:
            with pytest.raises(TypeError):
                cp.select_test_targets(fleet(cp), 60)  # the threshold is keyword-only
            cp.select_test_targets(fleet(cp), heartbeat_stale_after_seconds=60)
            patched.assert_called_once()
        with mock.patch.object(cp.ControlPlaneLoops, "stop", autospec=True):
            loops = cp.ControlPlaneLoops(fleet(cp), print, cp.ControlPlaneConfig())
            with pytest.raises(TypeError):
                loops.stop(5.0)

    def test_a_rebound_heartbeat_reader_is_read_at_the_call(self, cp, monkeypatch):
        seen = []
        monkeypatch.setattr(cp, "_parse_timestamp", lambda value: seen.append(value) or NOW)
        cp.select_test_targets(fleet(cp), heartbeat_stale_after_seconds=60, now=NOW)
        assert seen == [NOW]


class TestLoopsObject:
    def test_is_a_plain_object_with_its_fields_in_its_dict(self, cp):
        registry, config = fleet(cp), cp.ControlPlaneConfig()
        loops = cp.ControlPlaneLoops(registry, print, config)
        loops.label = "primary"
        fields = vars(loops)
        assert fields["label"] == "primary" and fields["registry"] is registry
        assert list(fields)[:7] == ["registry", "dispatch_fn", "config", "sync_fn", "on_error",
                                    "_stop", "_threads"]
        assert isinstance(loops._stop, threading.Event)

    def test_a_method_patched_on_the_object_is_what_the_sync_loop_asks(self, cp):
        loops = cp.ControlPlaneLoops(fleet(cp), print, cp.ControlPlaneConfig(), sync_fn=print)
        synced = []
        loops.sync_fn = synced.append
        with mock.patch.object(loops, "_has_credentials_for_any", return_value=True) as check:
            loops._stop.set()
            loops._sync_loop()  # the first pass only
        check.assert_called_once_with()
        assert synced == [loops.registry]

    def test_a_config_property_of_a_subclass_is_read_at_each_use(self, cp):
        reads, passed = [], threading.Event()

        class Loops(cp.ControlPlaneLoops):
            @property
            def config(self):
                reads.append(threading.current_thread().name)
                return cp.ControlPlaneConfig(sync_interval_seconds=NEVER, test_interval_seconds=FAST,
                                             heartbeat_stale_after_seconds=1e12)

            @config.setter
            def config(self, value):
                pass  # the constructor's assignment: this host keeps its own

        loops = Loops(fleet(cp), lambda **kw: passed.set(), None)
        loops.start()
        try:
            assert passed.wait(30)
        finally:
            loops.stop(timeout=30)
        assert "cp-scheduler" in reads and "cp-sync" in reads

    def test_loop_threads_run_through_a_thread_run_patched_after_import(self, cp):
        ran, real_run = [], threading.Thread.run

        def run(thread):
            ran.append(thread.name)
            real_run(thread)

        with mock.patch.object(threading.Thread, "run", run):
            loops = cp.ControlPlaneLoops(fleet(cp), print, cp.ControlPlaneConfig())
            loops.start()
            loops.stop(timeout=30)
            for thread in loops._threads:
                thread.join()
        assert sorted(ran) == ["cp-scheduler", "cp-sync"]

    def test_an_interval_of_none_waits_without_limit_as_event_wait_does(self, cp, thread_failures):
        thread_failures.install()
        waiting = threading.Event()

        class Config:
            sync_interval_seconds = None

            @property
            def test_interval_seconds(self):
                waiting.set()
                return None

        loops = cp.ControlPlaneLoops(fleet(cp), print, Config())
        loops.start()
        try:
            assert waiting.wait(30)
            assert all(thread.is_alive() for thread in loops._threads)
        finally:
            loops.stop(timeout=30)
        for thread in loops._threads:
            thread.join()
        assert thread_failures.calls == []


class TestValuesAsPython:
    def test_a_str_enum_test_mode_passes_through_unchanged(self, cp):
        class Mode(str, enum.Enum):
            FULL = "full"

        class Parallel(enum.IntEnum):
            WIDE = 8

        config = cp._resolve_config({"test_mode": Mode.FULL, "test_parallel": Parallel.WIDE})
        assert config.test_mode is Mode.FULL and config.test_parallel is Parallel.WIDE
        dispatched = []
        cp.dispatch_scheduled_tests(fleet(cp), lambda **kw: dispatched.append(kw), config, now=NOW)
        assert dispatched[0]["mode"] is Mode.FULL

    def test_a_dict_subclass_record_is_read_through_its_own_lookups(self, cp):
        class Retired(dict):
            """A record whose lifecycle comes from elsewhere, as an ORM row's might."""

            def get(self, key, default=None):
                return "decommissioned" if key == "lifecycle" else super().get(key, default)

            def __getitem__(self, key):
                return "node-" + super().__getitem__(key) if key == "node_id" else super().__getitem__(key)

        registry = cp.TrustRegistry([Retired(node_id="a")], [{"node_id": "node-a", "last_heartbeat": NOW}])
        decision = cp.select_test_targets(registry, heartbeat_stale_after_seconds=60, now=NOW)
        assert decision.skipped_decommissioned == ["node-a"] and decision.eligible == []

    def test_a_dict_subclass_raw_configuration_is_read_through_its_get(self, cp):
        class Settings(dict):
            def get(self, key, default=None):
                return "7" if key == "test_parallel" else super().get(key, default)

        assert cp._resolve_config(Settings()).test_parallel == 7

    def test_a_records_own_key_error_propagates_as_it_is(self, cp):
        own = KeyError("node_id")

        class Row(dict):
            def __getitem__(self, key):
                raise own

        registry = cp.TrustRegistry([Row()], [])
        with pytest.raises(KeyError) as caught:
            cp.select_test_targets(registry, heartbeat_stale_after_seconds=60, now=NOW)
        assert caught.value is own

    def test_a_lifecycle_compared_by_its_own_eq(self, cp):
        class Status:
            def __eq__(self, other):
                return other == "decommissioned"

        registry = cp.TrustRegistry([{"node_id": "a", "lifecycle": Status()}], [])
        decision = cp.select_test_targets(registry, heartbeat_stale_after_seconds=60, now=NOW)
        assert decision.skipped_decommissioned == ["a"]

    def test_a_naive_now_is_used_where_no_heartbeat_is_measured(self, cp):
        registry = cp.TrustRegistry([{"node_id": "a"}], [])
        decision = cp.select_test_targets(registry, heartbeat_stale_after_seconds=60,
                                          now=datetime(2026, 12, 31))
        assert decision.skipped_no_heartbeat == ["a"]
        with pytest.raises(TypeError, match="naive and offset-aware"):
            cp.select_test_targets(fleet(cp), heartbeat_stale_after_seconds=60,
                                   now=datetime(2026, 12, 31) + timedelta(hours=1))


def import_with_package(tmp_path, cp, neighbours):
    """Imports the module in a fresh interpreter, with a copy of its package (the face and its
    core) holding only `neighbours` ({module name: source})."""
    package = tmp_path / "tarnwick_platform"
    package.mkdir()
    folder = os.path.dirname(cp.__file__)
    for name in os.listdir(folder):
        if name.startswith(("control_plane.", "_control_plane.")):
            os.symlink(os.path.join(folder, name), package / name)
    for name, source in neighbours.items():
        (package / f"{name}.py").write_text(source)
    code = ("import sys\ntry:\n    import tarnwick_platform.control_plane\nexcept BaseException as e:\n"
            "    print(type(e).__name__, getattr(e, 'name', None), e, sep='|'); sys.exit(1)\n")
    # -S: no site-packages, where an installed tarnwick_platform would be found first.
    return subprocess.run([sys.executable, "-S", "-c", code], env={**os.environ, "PYTHONPATH": str(tmp_path)},
                          cwd=tmp_path, capture_output=True, text=True, timeout=120)


STOCK_LIKE = {
    "registry": "class TrustRegistry:\n    pass\n\ndef _parse_timestamp(value):\n    return None\n",
    "cloud": "def sync_all(registry):\n    pass\n\ndef providers_with_api():\n    return []\n",
    "credentials": "def has_credentials(provider):\n    return False\n",
}


class TestImport:
    def test_without_neighbours_it_says_which_and_how_to_fix_it(self, cp, tmp_path):
        result = import_with_package(tmp_path, cp, {})
        kind, name, message = result.stdout.strip().split("|", 2)
        assert (kind, name) == ("ModuleNotFoundError", "tarnwick_platform.registry")
        assert "no neighbour modules are installed" in message
        assert "extend_path" in message and "tarnwick-platform-stock-neighbours" in message

    def test_a_missing_neighbour_keeps_its_name(self, cp, tmp_path):
        result = import_with_package(tmp_path, cp, {k: v for k, v in STOCK_LIKE.items() if k != "cloud"})
        kind, name, message = result.stdout.strip().split("|", 2)
        assert (kind, name) == ("ModuleNotFoundError", "tarnwick_platform.cloud")
        assert "tarnwick_platform.registry" in message  # the one found beside it

    def test_a_neighbour_that_raises_while_imported_propagates_its_own_exception(self, cp, tmp_path):
        broken = {**STOCK_LIKE, "credentials": "raise RuntimeError('vault unreachable')\n"}
        result = import_with_package(tmp_path, cp, broken)
        assert result.stdout.strip() == "RuntimeError|None|vault unreachable"

    def test_a_module_a_neighbour_imports_fails_with_its_own_error(self, cp, tmp_path):
        broken = {**STOCK_LIKE, "cloud": "import boto_not_installed\n"}
        result = import_with_package(tmp_path, cp, broken)
        kind, name, message = result.stdout.strip().split("|", 2)
        assert (kind, name, message) == ("ModuleNotFoundError", "boto_not_installed",
                                         "No module named 'boto_not_installed'")
