"""Run with the control-plane wheel and the stock-neighbours wheel installed into the
environment: proves that the module binds the stock neighbours and that a pass and the loops
call them."""

import os
import threading
from datetime import datetime, timedelta, timezone

from tarnwick_platform import cloud, credentials, registry
import tarnwick_platform.control_plane as cp

package = os.path.dirname(cp.__file__)
assert "site-packages" in package, package
for module in (registry, cloud, credentials):
    assert os.path.dirname(module.__file__) == package and module.__tarnwick_stock__
assert sorted(cp.bound_modules.values()) == sorted(
    m.__file__ for m in (registry, cloud, credentials)
), cp.bound_modules

now = datetime.now(timezone.utc)
fleet = cp.TrustRegistry(
    [{"node_id": "n1"}, {"node_id": "n2"}],
    [
        {"node_id": "n1", "last_heartbeat": now.isoformat()},
        {"node_id": "n2", "last_heartbeat": (now - timedelta(hours=1)).isoformat()},
    ],
)
decision = cp.select_test_targets(fleet, heartbeat_stale_after_seconds=60, now=now)
assert decision.eligible == ["n1"] and decision.skipped_stale == ["n2"], decision

synced, passed = threading.Event(), threading.Event()
cloud.register_provider("demo")
credentials.set_credentials("demo", b"not-a-real-secret")
cloud.install_inventory_source(lambda registry: synced.set())
loops = cp.ControlPlaneLoops(
    fleet, lambda **call: passed.set(), cp.ControlPlaneConfig(test_interval_seconds=0.01)
)
loops.start()
try:
    assert synced.wait(60) and passed.wait(60)
finally:
    loops.stop(timeout=30.0)
print(f"stock neighbours: control plane {cp.__version__} bound {package}")
