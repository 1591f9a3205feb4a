"""A Python host of the control plane: one scheduling pass, then the loops until the first sync.

Run it with the build's package on the path (the README's Python example is this file's lines,
in this order; the CI runs it):

    PYTHONPATH=build/default/python /usr/bin/python3 examples/python_host.py
"""

import threading
from datetime import datetime, timezone

from tarnwick_platform import cloud, credentials
from tarnwick_platform import control_plane as cp

registry = cp.TrustRegistry(
    nodes=[{"node_id": "n1"}, {"node_id": "n2", "lifecycle": "decommissioned"}],
    agents=[{"node_id": "n1", "last_heartbeat": datetime.now(timezone.utc).isoformat()}],
)


def dispatch(*, node_ids, mode, parallel):
    print(f"testing {node_ids} in {mode} mode, {parallel} at a time")


config = cp._resolve_config({"test_interval_seconds": 600, "test_parallel": "4"})
print(cp.dispatch_scheduled_tests(registry, dispatch, config))  # one pass, now

synced = threading.Event()


def sync(reg):
    print("syncing", reg)
    synced.set()


# The sync loop calls sync_fn only while some registered provider has credentials.
cloud.register_provider("aws")
credentials.set_credentials("aws", b"from-your-vault")
loops = cp.ControlPlaneLoops(registry, dispatch, config, sync_fn=sync)
loops.start()   # threads "cp-sync" (syncs at once) and "cp-scheduler" (first pass in 600 s)
synced.wait()
loops.stop(timeout=5.0)
