#include "file_backed_fleet.hpp"

#include "fleet_file.hpp"

namespace tarnwick_host {

std::size_t FileBackedFleet::load_into(tarnwick_platform::registry::TrustRegistry& registry) const {
  FleetSnapshot fleet = read_fleet_file(path_, registry.parser(), max_bytes_);
  install_fleet(registry, fleet);
  return fleet.node_count;
}

tarnwick_platform::control_plane::SyncFn FileBackedFleet::sync_fn() const {
  return [fleet = *this](tarnwick_platform::registry::TrustRegistry& registry) {
    fleet.load_into(registry);
  };
}

}  // namespace tarnwick_host
