#include "fleet/fleet_source.hpp"

#include "database/open_registry.hpp"
#include "fleet/demo_fleet.hpp"
#include "fleet/fleet_file.hpp"
#include "inputs/input_error.hpp"

namespace tarnwick_host {
namespace {

FleetSource open_database(const FleetInputs& inputs,
                          tarnwick_platform::registry::TrustRegistry& registry) {
  std::shared_ptr<RegistryDatabase> database =
      open_registry_database({.url = *inputs.registry_url,
                              .nodes_query = inputs.nodes_query,
                              .agents_query = inputs.agents_query,
                              .max_bytes = inputs.max_fleet_bytes});
  std::size_t node_count = 0;
  try {
    RegistryRefresh first = database->read_fleet();
    node_count = first.node_count;
    install_refresh(registry, std::move(first));
  } catch (const RegistryUnavailable& e) {
    // At start-up there are no records to fall back on: stop before anything runs.
    throw InputError(e.what());
  }
  FleetSource source;
  source.description = database->description();
  source.node_count = node_count;
  source.sync_fn = [database](tarnwick_platform::registry::TrustRegistry& target) {
    install_refresh(target, database->read_fleet());
  };
  return source;
}

}  // namespace

FleetSource open_fleet(const FleetInputs& inputs,
                       tarnwick_platform::registry::TrustRegistry& registry,
                       tarnwick_platform::Instant now) {
  if (inputs.registry_url && inputs.fleet_path) {
    throw InputError("--fleet and --registry: give one source of the fleet, not both");
  }
  if (!inputs.registry_url && (inputs.nodes_query || inputs.agents_query)) {
    throw InputError(std::string(inputs.nodes_query ? "--nodes-query" : "--agents-query") +
                     ": needs --registry");
  }
  if (inputs.registry_url) return open_database(inputs, registry);
  FleetSource source;
  if (inputs.fleet_path) {
    FileBackedFleet fleet(*inputs.fleet_path, inputs.max_fleet_bytes);
    source.node_count = fleet.load_into(registry);
    source.description = "fleet file " + *inputs.fleet_path;
    source.sync_fn = fleet.sync_fn();
    return source;
  }
  DemoFleet demo(now);
  FleetSnapshot snapshot = demo.snapshot_at(now);
  install_fleet(registry, snapshot);
  source.demo = true;
  source.node_count = snapshot.node_count;
  source.description =
      "the demo fleet (simulated; give --fleet FILE or --registry URL for a real one)";
  source.sync_fn = demo.sync_fn();
  return source;
}

}  // namespace tarnwick_host
