#include "fleet_source.hpp"

#include "demo_fleet.hpp"
#include "file_backed_fleet.hpp"

namespace tarnwick_host {

FleetSource open_fleet(const std::optional<std::string>& fleet_path,
                       tarnwick_platform::registry::TrustRegistry& registry,
                       tarnwick_platform::Instant now) {
  FleetSource source;
  if (fleet_path) {
    FileBackedFleet fleet(*fleet_path);
    source.node_count = fleet.load_into(registry);
    source.description = "fleet file " + *fleet_path;
    source.sync_fn = fleet.sync_fn();
    return source;
  }
  DemoFleet demo(now);
  FleetSnapshot snapshot = demo.snapshot_at(now);
  install_fleet(registry, snapshot);
  source.demo = true;
  source.node_count = snapshot.node_count;
  source.description = "the demo fleet (simulated; give --fleet FILE for a real one)";
  source.sync_fn = demo.sync_fn();
  return source;
}

}  // namespace tarnwick_host
