"""With the control-plane wheel installed into the service's environment: proves that the module
binds the service's own neighbours and that a pass and the loops call them, never the stock ones.

    python check_service.py SERVICE_PACKAGE_DIR   # where the service's tarnwick_platform is
"""

import importlib.metadata
import inspect
import os
import sys
import threading
from datetime import datetime, timezone

from tarnwick_platform import cloud, credentials, registry
import tarnwick_platform.control_plane as cp

service_package = os.path.realpath(sys.argv[1])
for module in (registry, cloud, credentials):
    assert module.__file__, module
    assert os.path.dirname(os.path.realpath(module.__file__)) == service_package, module.__file__
    assert not hasattr(module, "__tarnwick_stock__"), module.__file__
assert cp.bound_modules == {
    "tarnwick_platform.registry": registry.__file__,
    "tarnwick_platform.cloud": cloud.__file__,
    "tarnwick_platform.credentials": credentials.__file__,
}, cp.bound_modules
assert cp.TrustRegistry is registry.TrustRegistry
assert os.sep + "site-packages" + os.sep in cp.__file__, cp.__file__  # from the wheel
assert cp.__version__ == importlib.metadata.version("tarnwick-platform-control-plane")
signature = str(inspect.signature(cp.select_test_targets))
assert signature == "(registry, *, heartbeat_stale_after_seconds, now=None)", signature

# One pass: the service's _parse_timestamp reads the heartbeat.
now = datetime.now(timezone.utc)
fleet = registry.TrustRegistry(
    [{"node_id": "n1"}, {"node_id": "n2"}], [{"node_id": "n1", "last_heartbeat": now.isoformat()}]
)
dispatched = []
decision = cp.dispatch_scheduled_tests(
    fleet, lambda **call: dispatched.append(call), cp.ControlPlaneConfig(), now=now
)
assert decision.eligible == ["n1"] and decision.skipped_no_heartbeat == ["n2"], decision
assert dispatched == [{"node_ids": ["n1"], "mode": "quick", "parallel": 1}], dispatched
assert registry.CALLS == [("_parse_timestamp", now.isoformat())], registry.CALLS

# The loops: the credentials check asks the service's has_credentials, the default sync is the
# service's sync_all, and the scheduler's pass reads heartbeats with the service's reader.
passed = threading.Event()
loops = cp.ControlPlaneLoops(
    fleet,
    lambda **call: passed.set(),
    cp.ControlPlaneConfig(sync_interval_seconds=3600.0, test_interval_seconds=0.01),
)
loops.start()
try:
    assert cloud.synced.wait(60) and passed.wait(60)
finally:
    loops.stop(timeout=30.0)
assert credentials.CALLS[0] == ("has_credentials", "service-cloud"), credentials.CALLS
assert cloud.CALLS[0] == ("sync_all", fleet), cloud.CALLS
assert len(registry.CALLS) >= 2, registry.CALLS
print(f"service package: control plane {cp.__version__} from {cp.__file__} bound {service_package}")
