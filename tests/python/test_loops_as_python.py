"""The loops call the module's names and publish their threads as a Python implementation would."""

import threading
from unittest import mock

from tarnwick_platform import cloud, credentials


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
    cloud.register_provider("aws")
    credentials.set_credentials("aws", b"secret")
    config = cp.ControlPlaneConfig(sync_interval_seconds=3600, test_interval_seconds=3600)
    for _ in range(50):
        listed, synced = [], threading.Event()

        def sync(registry):
            listed.append(len(loops._threads))
            synced.set()

        loops = cp.ControlPlaneLoops(cp.TrustRegistry(), lambda **kw: None, config, sync_fn=sync)
        loops.start()
        try:
            assert synced.wait(30)
        finally:
            loops.stop(timeout=5)
        assert listed == [2]
