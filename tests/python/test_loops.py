"""ControlPlaneLoops: lifecycle, first-pass rules, error reporting and the threads it runs.

Every wait here is on an event or a callback; intervals are a few milliseconds so that loops turn
quickly, and no test bounds how long anything takes.
"""

import glob
import threading

import pytest

from tarnwick_platform import cloud, credentials

FAST = 0.002
NEVER = 3600.0


def config(cp, sync=NEVER, test=NEVER):
    return cp.ControlPlaneConfig(sync_interval_seconds=sync, test_interval_seconds=test)


def with_credentials(*providers, having=("aws",)):
    for provider in providers or ("aws",):
        cloud.register_provider(provider)
    for provider in having:
        credentials.set_credentials(provider, b"s3cr3t")


def fresh_registry(cp):
    from datetime import datetime, timezone

    now = datetime.now(timezone.utc)
    return cp.TrustRegistry([{"node_id": "n1"}], [{"node_id": "n1", "last_heartbeat": now}])


def join_all(loops):
    for thread in loops._threads:
        thread.join()
        assert not thread.is_alive()


@pytest.fixture
def made():
    """Loops made in a test are stopped at its end, whatever happened."""
    objects = []
    yield objects.append
    for loops in objects:
        loops.stop(timeout=30.0)


class TestConstruction:
    def test_fields_defaults_and_no_threads(self, cp, made):
        registry, cfg = cp.TrustRegistry(), cp.ControlPlaneConfig()
        loops = cp.ControlPlaneLoops(registry, print, cfg)
        made(loops)
        assert loops.registry is registry and loops.config is cfg and loops.dispatch_fn is print
        assert loops.sync_fn is cp.sync_all and loops.on_error is cp._default_log_error
        assert loops._threads == [] and not loops._stop.is_set()
        assert loops._stop is loops._stop

    def test_empty_callbacks_are_replaced_and_given_ones_kept(self, cp, made):
        class Empty:
            def __call__(self, *args):
                pass

            def __bool__(self):
                return False

        loops = cp.ControlPlaneLoops(None, None, None, sync_fn=Empty(), on_error=Empty())
        made(loops)
        assert loops.sync_fn is cp.sync_all and loops.on_error is cp._default_log_error
        mine = lambda *args: None  # noqa: E731
        kept = cp.ControlPlaneLoops(None, None, None, sync_fn=mine, on_error=mine)
        made(kept)
        assert kept.sync_fn is mine and kept.on_error is mine

    @pytest.mark.parametrize(
        "call",
        [
            lambda cp: cp.ControlPlaneLoops(None, None, None, print),
            lambda cp: cp.ControlPlaneLoops(None, None, None, None, print),
            lambda cp: cp.ControlPlaneLoops(None, None),
            lambda cp: cp.ControlPlaneLoops(None, None, None).stop(1.0),
        ],
    )
    def test_keyword_only_parameters_refuse_positions(self, cp, call):
        with pytest.raises(TypeError):
            call(cp)


class TestLifecycle:
    def test_start_lists_two_named_daemon_threads_and_stop_keeps_them(self, cp, made):
        begun = {"cp-sync": threading.Event(), "cp-scheduler": threading.Event()}

        class Config:  # each loop reads its interval on its thread, which has its name by then
            @property
            def sync_interval_seconds(self):
                begun["cp-sync"].set()
                return NEVER

            @property
            def test_interval_seconds(self):
                begun["cp-scheduler"].set()
                return NEVER

        loops = cp.ControlPlaneLoops(cp.TrustRegistry(), print, Config())
        made(loops)
        loops.start()
        threads = loops._threads
        assert [t.name for t in threads] == ["cp-sync", "cp-scheduler"]
        assert all(t.daemon for t in threads)
        assert all(t.is_alive() for t in threads)
        assert all(event.wait(30) for event in begun.values())  # start() does not wait for them
        names = set()
        for path in glob.glob("/proc/self/task/*/comm"):
            with open(path) as comm:
                names.add(comm.read().strip())
        assert {"cp-sync", "cp-scheduler"} <= names
        loops.stop(timeout=30.0)
        assert loops._stop.is_set()
        assert loops._threads == threads and [t.name for t in loops._threads] == ["cp-sync", "cp-scheduler"]
        join_all(loops)

    def test_stop_without_start_only_sets_the_event(self, cp):
        loops = cp.ControlPlaneLoops(None, None, None)
        loops.stop()
        assert loops._stop.is_set() and loops._threads == []

    def test_stop_returns_while_a_callback_is_busy(self, cp, made):
        entered, release = threading.Event(), threading.Event()

        def sync(registry):
            entered.set()
            release.wait()

        with_credentials()
        loops = cp.ControlPlaneLoops(cp.TrustRegistry(), print, config(cp), sync_fn=sync)
        made(loops)
        loops.start()
        assert entered.wait(30)
        loops.stop(timeout=0.01)  # the join runs out; the thread goes on
        sync_thread = loops._threads[0]
        assert sync_thread.is_alive()
        release.set()
        sync_thread.join()
        assert not sync_thread.is_alive()

    def test_start_after_stop_runs_only_the_first_sync(self, cp, recorder):
        with_credentials()
        loops = cp.ControlPlaneLoops(
            fresh_registry(cp), recorder.record, config(cp, FAST, FAST), sync_fn=recorder.record
        )
        loops.stop()
        loops.start()
        join_all(loops)
        assert recorder.calls == [((loops.registry,), {})]

    def test_second_start_runs_four_threads_and_one_stop_ends_them_all(self, cp):
        loops = cp.ControlPlaneLoops(cp.TrustRegistry(), print, config(cp))
        loops.start()
        first = list(loops._threads)
        loops.start()
        second = loops._threads
        assert len(second) == 2 and all(a is not b for a, b in zip(first, second))
        loops.stop(timeout=30.0)
        for thread in first + second:
            thread.join()
            assert not thread.is_alive()

    def test_waits_release_the_gil(self, cp, made):
        # The sync thread needs the GIL to call sync_fn while this thread blocks in wait().
        with_credentials()
        loops = cp.ControlPlaneLoops(cp.TrustRegistry(), print, config(cp), sync_fn=lambda r: loops._stop.set())
        made(loops)
        loops.start()
        assert loops._stop.wait() is True
        assert loops._stop.wait(0) is True
        join_all(loops)

    def test_stop_event_wait_times_out_unset(self, cp):
        event = cp.ControlPlaneLoops(None, None, None)._stop
        assert event.wait(0.001) is False and event.wait(-1) is False
        event.set()
        assert event.wait(NEVER) is True


class TestSyncLoop:
    def test_syncs_at_once_and_every_interval_with_credentials(self, cp, recorder, made):
        with_credentials()
        registry = cp.TrustRegistry()
        loops = cp.ControlPlaneLoops(registry, print, config(cp, sync=FAST), sync_fn=recorder.record)
        made(loops)
        loops.start()
        for args, kwargs in recorder.wait_for(3):
            assert args[0] is registry and kwargs == {}

    def test_first_sync_runs_even_when_stopped_before_start_and_never_without_credentials(
        self, cp, recorder
    ):
        cloud.register_provider("aws")  # a provider, but no credentials
        loops = cp.ControlPlaneLoops(None, print, config(cp, FAST), sync_fn=recorder.record)
        loops.stop()
        loops.start()
        join_all(loops)
        assert recorder.calls == []

    def test_credentials_walk_stops_at_the_first_true(self, cp, monkeypatch, recorder, made):
        asked = []
        answers = {"a": False, "b": True, "c": True}

        def has_credentials(provider):
            asked.append(provider)
            return answers[provider]

        monkeypatch.setattr(cp, "has_credentials", has_credentials)
        monkeypatch.setattr(cloud, "providers_with_api", lambda: ["a", "b", "c"])
        loops = cp.ControlPlaneLoops(None, print, config(cp), sync_fn=recorder.record)
        made(loops)
        assert loops._has_credentials_for_any() is True
        assert asked == ["a", "b"]
        monkeypatch.setattr(cloud, "providers_with_api", lambda: [])  # looked up afresh
        asked.clear()
        assert loops._has_credentials_for_any() is False and asked == []

    def test_credentials_gained_later_are_seen_at_the_next_check(
        self, cp, monkeypatch, recorder, made
    ):
        cloud.register_provider("aws")
        checks = threading.Semaphore(0)
        real = cloud.providers_with_api

        def counted():
            checks.release()
            return real()

        monkeypatch.setattr(cloud, "providers_with_api", counted)
        loops = cp.ControlPlaneLoops(None, print, config(cp, FAST), sync_fn=recorder.record)
        made(loops)
        loops.start()
        assert checks.acquire(timeout=30) and checks.acquire(timeout=30)
        assert recorder.calls == []
        credentials.set_credentials("aws", "now-there")
        recorder.wait_for(1)

    def test_interval_is_read_afresh_at_every_wait(self, cp, recorder, made):
        with_credentials()
        cfg = config(cp, sync=NEVER)

        def sync(registry):
            cfg.sync_interval_seconds = FAST  # on the sync thread, which reads it
            recorder.record(registry)

        loops = cp.ControlPlaneLoops(None, print, cfg, sync_fn=sync)
        made(loops)
        loops.start()
        recorder.wait_for(3)

    def test_default_sync_is_the_cloud_modules_sync_all(self, cp, recorder, made):
        with_credentials()
        cloud.install_inventory_source(recorder.record)
        registry = cp.TrustRegistry()
        loops = cp.ControlPlaneLoops(registry, print, config(cp))
        made(loops)
        loops.start()
        assert recorder.wait_for(1)[0][0][0] is registry


class TestSchedulerLoop:
    def test_dispatches_every_interval_by_keyword(self, cp, recorder, made):
        cfg = cp.ControlPlaneConfig(
            sync_interval_seconds=NEVER, test_interval_seconds=FAST, test_mode="full", test_parallel=3
        )
        loops = cp.ControlPlaneLoops(fresh_registry(cp), recorder.record, cfg)
        made(loops)
        loops.start()
        for args, kwargs in recorder.wait_for(2):
            assert args == () and kwargs == {"node_ids": ["n1"], "mode": "full", "parallel": 3}

    def test_no_pass_before_the_first_interval(self, cp, recorder, made):
        with_credentials()
        syncs = threading.Semaphore(0)
        loops = cp.ControlPlaneLoops(
            fresh_registry(cp), recorder.record, config(cp, sync=FAST, test=NEVER),
            sync_fn=lambda r: syncs.release(),
        )
        made(loops)
        loops.start()
        for _ in range(5):
            assert syncs.acquire(timeout=30)
        assert recorder.calls == []

    def test_stopped_before_start_never_dispatches(self, cp, recorder):
        loops = cp.ControlPlaneLoops(fresh_registry(cp), recorder.record, config(cp, NEVER, FAST))
        loops.stop()
        loops.start()
        join_all(loops)
        assert recorder.calls == []


class TestCalledDirectly:
    """The loop bodies and the credentials check run on the caller's thread: they catch nothing
    that would end a loop thread, and a Python failure reaches the caller as it is."""

    @pytest.mark.parametrize("method", ["_has_credentials_for_any", "_sync_loop"])
    @pytest.mark.parametrize("failure", [KeyError("vault down"), KeyboardInterrupt()])
    def test_a_failing_credentials_check_raises_the_very_exception(
        self, cp, monkeypatch, made, method, failure
    ):
        def has_credentials(provider):
            raise failure

        cloud.register_provider("aws")
        monkeypatch.setattr(cp, "has_credentials", has_credentials)
        loops = cp.ControlPlaneLoops(None, print, config(cp, sync=FAST))
        made(loops)
        with pytest.raises(type(failure)) as raised:
            getattr(loops, method)()
        assert raised.value is failure

    def test_the_scheduler_body_raises_a_failing_interval_as_it_is(self, cp, made):
        class NoInterval:
            @property
            def test_interval_seconds(self):
                raise LookupError("no interval")

        loops = cp.ControlPlaneLoops(None, print, NoInterval())
        made(loops)
        with pytest.raises(LookupError, match="no interval"):
            loops._scheduler_loop()


class TestErrors:
    def test_sync_exception_reaches_on_error_itself_every_turn(self, cp, recorder, made):
        with_credentials()
        raised = []

        def sync(registry):
            raised.append(ValueError(f"sync failed {len(raised)}"))
            raise raised[-1]

        loops = cp.ControlPlaneLoops(
            None, print, config(cp, sync=FAST), sync_fn=sync, on_error=recorder.record
        )
        made(loops)
        loops.start()
        calls = recorder.wait_for(3)
        for index, (args, kwargs) in enumerate(calls):
            assert args[0] == "sync" and args[1] is raised[index] and kwargs == {}
        assert loops._threads[0].is_alive()

    def test_on_error_sees_the_traceback_an_except_clause_would_set(self, cp, recorder, made):
        import traceback

        with_credentials()

        def failing_sync(registry):
            raise ValueError("boom")

        loops = cp.ControlPlaneLoops(None, print, config(cp), sync_fn=failing_sync,
                                     on_error=recorder.record)
        made(loops)
        loops.start()
        (_, exc), _ = recorder.wait_for(1)[0]
        assert exc.__traceback__ is not None
        assert traceback.extract_tb(exc.__traceback__)[-1].name == "failing_sync"

    def test_scheduler_exception_reaches_on_error_and_the_loop_goes_on(self, cp, recorder, made):
        failure = ConnectionError("registry down")

        class Down:
            def list_nodes(self):
                raise failure

        loops = cp.ControlPlaneLoops(Down(), print, config(cp, test=FAST), on_error=recorder.record)
        made(loops)
        loops.start()
        for args, _ in recorder.wait_for(2):
            assert args == ("scheduler", failure)

    def test_a_failure_of_the_library_reaches_on_error_as_a_python_exception(self, cp, recorder, made):
        registry = cp.TrustRegistry([{"node_id": "a"}], [])
        cfg = cp.ControlPlaneConfig(sync_interval_seconds=NEVER, test_interval_seconds=FAST,
                                    heartbeat_stale_after_seconds="60")  # the core refuses text
        loops = cp.ControlPlaneLoops(registry, print, cfg, on_error=recorder.record)
        made(loops)
        loops.start()
        (loop, exc), _ = recorder.wait_for(1)[0]
        assert loop == "scheduler" and isinstance(exc, TypeError)
        assert "heartbeat_stale_after_seconds" in str(exc)

    def test_default_reporter_writes_one_line_to_the_current_stderr(self, cp, capsys, made):
        with_credentials()
        seen = threading.Event()

        def sync(registry):
            if seen.is_set():
                return
            seen.set()
            raise RuntimeError("cloud unreachable")

        loops = cp.ControlPlaneLoops(None, print, config(cp), sync_fn=sync)
        made(loops)
        loops.start()
        assert seen.wait(30)
        loops.stop(timeout=30.0)
        join_all(loops)
        assert capsys.readouterr().err == "[control-plane:sync] error: cloud unreachable\n"

    @pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit, GeneratorExit])
    def test_base_exceptions_end_only_their_loop(
        self, cp, recorder, thread_failures, made, interrupt
    ):
        thread_failures.install()
        with_credentials()
        errors = []

        def sync(registry):
            raise interrupt("stop here")

        loops = cp.ControlPlaneLoops(
            fresh_registry(cp), recorder.record, config(cp, sync=FAST, test=FAST),
            sync_fn=sync, on_error=lambda loop, exc: errors.append(exc),
        )
        made(loops)
        loops.start()
        sync_thread, scheduler_thread = loops._threads
        sync_thread.join()
        assert not sync_thread.is_alive()
        recorder.wait_for(3)  # the scheduler goes on dispatching
        assert scheduler_thread.is_alive() and errors == []
        ((failure,), _), = thread_failures.wait_for(1)
        assert failure.exc_type is interrupt and str(failure.exc_value) == "stop here"
        assert failure.thread is sync_thread

    @pytest.mark.parametrize("where", ["on_error", "has_credentials"])
    def test_failures_outside_the_guarded_work_end_the_sync_thread(
        self, cp, monkeypatch, thread_failures, recorder, made, where
    ):
        thread_failures.install()
        with_credentials()

        def boom(*args):
            raise LookupError(f"{where} broke")

        sync_fn = boom if where == "on_error" else recorder.record
        if where == "has_credentials":
            monkeypatch.setattr(cp, "has_credentials", boom)
        dispatched = threading.Semaphore(0)
        loops = cp.ControlPlaneLoops(
            fresh_registry(cp), lambda **kw: dispatched.release(), config(cp, FAST, FAST),
            sync_fn=sync_fn, on_error=boom,
        )
        made(loops)
        loops.start()
        loops._threads[0].join()
        assert not loops._threads[0].is_alive()
        assert dispatched.acquire(timeout=30) and dispatched.acquire(timeout=30)
        assert loops._threads[1].is_alive() and recorder.calls == []
        ((failure,), _), = thread_failures.wait_for(1)
        assert failure.exc_type is LookupError and str(failure.exc_value) == f"{where} broke"


class TestFieldsRebound:
    """The host may rebind a field while a pass is using it (here from inside the pass, on the
    loop thread): the pass goes on to its end with the objects it began with."""

    @pytest.mark.parametrize("field", ["config", "registry", "dispatch_fn"])
    def test_a_pass_keeps_the_objects_it_began_with(self, cp, made, field):
        import weakref
        from datetime import datetime, timezone

        now = datetime.now(timezone.utc)
        first_pass = {}
        dispatched, old_freed = threading.Event(), threading.Event()

        class Config:
            def __init__(self, name):
                self.sync_interval_seconds = NEVER
                self.test_interval_seconds = FAST
                self.heartbeat_stale_after_seconds = 1e9
                self.test_mode = name
                self.test_parallel = 1

        class Registry:
            def __init__(self, name):
                self.name = name

            def list_nodes(self):
                if "rebound" not in first_pass:
                    first_pass["rebound"] = True
                    setattr(loops, field, replacements[field])  # drops the last reference
                return [{"node_id": "n1"}]

            def list_agents(self):
                first_pass.setdefault("agents from", self.name)
                return [{"node_id": "n1", "last_heartbeat": now}]

        def dispatcher(name):
            def dispatch(node_ids, mode, parallel):
                first_pass.setdefault("dispatch", (name, mode, old_freed.is_set()))
                dispatched.set()

            return dispatch

        old = {"config": Config("old"), "registry": Registry("old"), "dispatch_fn": dispatcher("old")}
        replacements = {"config": Config("new"), "registry": Registry("new"),
                        "dispatch_fn": dispatcher("new")}
        weakref.finalize(old[field], old_freed.set)
        loops = cp.ControlPlaneLoops(old.pop("registry"), old.pop("dispatch_fn"), old.pop("config"),
                                     sync_fn=lambda registry: None)
        made(loops)
        loops.start()
        assert dispatched.wait(30)
        assert first_pass["agents from"] == "old"
        assert first_pass["dispatch"] == ("old", "old", False)
        assert old_freed.wait(30)  # the pass held the last reference, and let go of it at its end


class TestCallbackThread:
    def test_callbacks_see_the_loop_thread_by_name(self, cp, recorder, made):
        with_credentials()
        names = {}

        def sync(registry):
            names["sync"] = threading.current_thread().name
            recorder.record()

        def dispatch(**kwargs):
            names["dispatch"] = threading.current_thread().name
            recorder.record()

        loops = cp.ControlPlaneLoops(fresh_registry(cp), dispatch, config(cp, NEVER, FAST), sync_fn=sync)
        made(loops)
        loops.start()
        recorder.wait_for(2)
        assert names == {"sync": "cp-sync", "dispatch": "cp-scheduler"}

    @pytest.mark.parametrize(
        "keep,read",
        [
            (lambda store, value: setattr(store["local"], "value", value),
             lambda store: getattr(store["local"], "value", None)),
            (lambda store, value: store["var"].set(value), lambda store: store["var"].get(None)),
            (lambda store, value: setattr(__import__("decimal").getcontext(), "prec", value),
             lambda store: __import__("decimal").getcontext().prec),
        ],
        ids=["threading.local", "contextvars", "decimal context"],
    )
    def test_what_python_keeps_per_thread_lasts_from_one_callback_to_the_next(
        self, cp, recorder, made, keep, read
    ):
        import contextvars

        with_credentials()
        store = {"local": threading.local(), "var": contextvars.ContextVar("per_thread")}

        def sync(registry):
            recorder.record(read(store))
            keep(store, 7)

        loops = cp.ControlPlaneLoops(None, print, config(cp, sync=FAST), sync_fn=sync)
        made(loops)
        loops.start()
        assert [args[0] for args, _ in recorder.wait_for(3)[1:]] == [7, 7]

    def test_the_thread_lets_go_of_what_it_kept_when_it_ends(self, cp, made):
        import weakref

        with_credentials()
        local, seen_again, freed = threading.local(), threading.Event(), threading.Event()

        class Session:
            pass

        def sync(registry):
            if hasattr(local, "session"):
                seen_again.set()
            else:
                local.session = Session()
                weakref.finalize(local.session, freed.set)

        loops = cp.ControlPlaneLoops(None, print, config(cp, sync=FAST), sync_fn=sync)
        made(loops)
        loops.start()
        assert seen_again.wait(30)
        assert not freed.is_set()
        loops.stop(timeout=30.0)
        join_all(loops)
        assert freed.wait(30)


class TestDefaultLogError:
    @pytest.mark.parametrize(
        "loop,exc,line",
        [
            ("sync", ValueError("abc"), "[control-plane:sync] error: abc\n"),
            ("scheduler", RuntimeError(""), "[control-plane:scheduler] error: \n"),
            ("sync", KeyError("node_id"), "[control-plane:sync] error: 'node_id'\n"),
        ],
    )
    def test_writes_exactly_one_line(self, cp, capsys, loop, exc, line):
        assert cp._default_log_error(loop, exc) is None
        assert capsys.readouterr() == ("", line)

    def test_stderr_is_looked_up_at_every_call(self, cp, monkeypatch):
        import io
        import sys

        stream = io.StringIO()
        monkeypatch.setattr(sys, "stderr", stream)
        cp._default_log_error("sync", OSError("disk"))
        assert stream.getvalue() == "[control-plane:sync] error: disk\n"
