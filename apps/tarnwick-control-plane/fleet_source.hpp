// Where `run` and `select` get their fleet: the `--fleet` file, or the demo fleet without one.
//
//   tarnwick_host::FleetSource source =
//       tarnwick_host::open_fleet(options.fleet_path, *registry, tarnwick_platform::UTC.now());
//   // registry now holds the fleet; source.sync_fn keeps it fresh; source.description says what
//
// Thread-safety: call at start-up on the controlling thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "tarnwick_platform/control_plane.hpp"

namespace tarnwick_host {

struct FleetSource {
  bool demo = false;
  std::string description;  // "fleet file fleet.json" or "the demo fleet (simulated; ...)"
  std::size_t node_count = 0;
  tarnwick_platform::control_plane::SyncFn sync_fn;  // re-reads the file, or plays the demo on
};

// Reads the fleet file at `fleet_path`, or builds the demo fleet as it stands at `now`, and
// installs it into `registry`. Throws InputError / tarnwick_platform::JsonError for a bad file
// (see fleet_file.hpp), leaving the registry unchanged. Registers no provider.
FleetSource open_fleet(const std::optional<std::string>& fleet_path,
                       tarnwick_platform::registry::TrustRegistry& registry,
                       tarnwick_platform::Instant now);

}  // namespace tarnwick_host
