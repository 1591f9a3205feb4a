// A host of the control plane in one page: resolve the configuration, fill the registry, register
// a provider with credentials (without one the sync loop never syncs), construct the loops with
// the host's own sync callback, start them, and stop them once a sync and a dispatch have come.
// The README's C++ snippet is this file's main lines, in this order (the CI checks it).
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tarnwick_platform/cloud.hpp"
#include "tarnwick_platform/control_plane.hpp"
#include "tarnwick_platform/credentials.hpp"
#include "tarnwick_platform/rfc3339.hpp"
namespace cp = tarnwick_platform::control_plane;

namespace {

// What the host would read from its configuration file. Missing keys take their defaults.
constexpr const char* config_text =
    R"({"sync_interval_seconds": 3600, "test_interval_seconds": 0.5, "test_mode": "full"})";

// The records the host starts with; the first sync brings fresh heartbeats.
constexpr const char* nodes_json =
    R"([{"node_id": "edge-1"}, {"node_id": "edge-2", "lifecycle": "decommissioned"},
        {"node_id": "edge-3"}])";
constexpr const char* agents_json =
    R"([{"node_id": "edge-1", "last_heartbeat": "2026-12-31T04:24:37Z"},
        {"node_id": "edge-3", "last_heartbeat": "2026-12-31T04:24:41.5+01:00"}])";

// The steps of the run that main waits for.
struct Progress {
  std::mutex mutex;
  std::condition_variable changed;
  int syncs = 0;
  int dispatches = 0;

  void count(int& counter) {
    {
      std::lock_guard lock(mutex);
      ++counter;
    }
    changed.notify_all();
  }
};

}  // namespace

int main() {
  Progress progress;

  // Runs on the thread "cp-sync": a real host reads its clouds' inventories here (through
  // credentials::with_secret). This one reports every agent as beating now.
  auto refresh_registry = [&progress](tarnwick_platform::registry::TrustRegistry& registry) {
    const std::string now = tarnwick_platform::rfc3339::format(tarnwick_platform::UTC.now());
    registry.replace(nodes_json, R"([{"node_id": "edge-1", "last_heartbeat": ")" + now +
                                     R"("}, {"node_id": "edge-3", "last_heartbeat": ")" + now +
                                     R"("}])");
    std::printf("synced the registry\n");
    std::fflush(stdout);
    progress.count(progress.syncs);
  };

  // Runs on the thread "cp-scheduler": hand the ids to the test runner.
  auto dispatch = [&progress](const std::vector<std::string>& node_ids, const std::string& mode,
                              std::int64_t parallel) {
    std::string ids;
    for (const std::string& id : node_ids) ids += " " + id;
    std::printf("testing%s (mode %s, parallel %lld)\n", ids.c_str(), mode.c_str(),
                static_cast<long long>(parallel));
    std::fflush(stdout);
    progress.count(progress.dispatches);
  };

  // A real host takes the secret from its vault; it is never printed.
  std::string secret_from_your_vault = "example-only-not-a-secret";

  auto config =
      std::make_shared<cp::ControlPlaneConfig>(cp::_resolve_config(config_text, "config.json"));
  auto registry = std::make_shared<tarnwick_platform::registry::TrustRegistry>();
  registry->replace(nodes_json, agents_json);

  // sync_fn is called only while some registered provider has credentials:
  tarnwick_platform::cloud::register_provider("aws");
  tarnwick_platform::credentials::set_credentials("aws", std::move(secret_from_your_vault));

  cp::ControlPlaneLoops loops(registry, dispatch, config, {.sync_fn = refresh_registry});
  loops.start();  // threads "cp-sync" and "cp-scheduler"
  // ... until shut-down ...
  {
    std::unique_lock lock(progress.mutex);
    progress.changed.wait(lock, [&] { return progress.syncs > 0 && progress.dispatches > 0; });
  }
  loops.stop({.timeout = 5.0});

  std::lock_guard lock(progress.mutex);
  std::printf("stopped after %d sync(s) and %d dispatch(es)\n", progress.syncs,
              progress.dispatches);
  return 0;
}
