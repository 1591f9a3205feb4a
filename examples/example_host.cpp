// A host of the control plane in one page: resolve the configuration, construct the loops, start
// them, and stop them once the first dispatch has come.
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tarnwick_platform/control_plane.hpp"
#include "tarnwick_platform/json_document.hpp"
#include "tarnwick_platform/registry.hpp"

namespace cp = tarnwick_platform::control_plane;

int main() {
  // 1. Resolve the raw configuration (here a JSON text; a host may read it from anywhere).
  //    Missing keys take their defaults; "inf" keeps any heartbeat fresh for this example.
  auto raw = tarnwick_platform::JsonDocument::parse(
      R"({"test_interval_seconds": 0.5, "test_mode": "full", "heartbeat_stale_after_seconds": "inf"})",
      "example configuration");
  tarnwick_platform::Value raw_map = raw.root();
  auto config = std::make_shared<cp::ControlPlaneConfig>(cp::_resolve_config(&raw_map));

  // 2. The registry, filled by the host (a real one syncs it from the clouds).
  auto registry = std::make_shared<tarnwick_platform::registry::TrustRegistry>();
  registry->replace(R"([{"node_id": "edge-1"}, {"node_id": "edge-2", "lifecycle": "decommissioned"},
                        {"node_id": "edge-3"}])",
                    R"([{"node_id": "edge-1", "last_heartbeat": "2026-12-31T04:24:37Z"},
                        {"node_id": "edge-3", "last_heartbeat": "2026-12-31T04:24:41.5+01:00"}])");

  // 3. The dispatch callback runs on the thread "cp-scheduler": hand the ids to the test runner.
  std::mutex mutex;
  std::condition_variable dispatched;
  int dispatches = 0;
  auto dispatch = [&](const std::vector<std::string>& node_ids, const std::string& mode,
                      std::int64_t parallel) {
    std::string ids;
    for (const std::string& id : node_ids) ids += " " + id;
    std::printf("testing%s (mode %s, parallel %lld)\n", ids.c_str(), mode.c_str(),
                static_cast<long long>(parallel));
    std::fflush(stdout);
    {
      std::lock_guard lock(mutex);
      ++dispatches;
    }
    dispatched.notify_one();
  };

  // 4. Construct and start; failures of a loop's work go to the error callback (here the default,
  //    one line on standard error), and the loop goes on.
  cp::ControlPlaneLoops loops(registry, dispatch, config);
  loops.start();

  {
    std::unique_lock lock(mutex);
    dispatched.wait(lock, [&] { return dispatches > 0; });
  }

  // 5. Stop: sets the stop event and joins each thread for up to the timeout.
  loops.stop({.timeout = 5.0});
  std::printf("stopped after %d dispatch(es)\n", dispatches);
  return 0;
}
