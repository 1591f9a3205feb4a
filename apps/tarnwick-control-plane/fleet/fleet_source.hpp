// Where `run` and `select` get their fleet: the `--fleet` file, a `--registry` database, or the
// demo fleet without either.
//
//   tarnwick_host::FleetSource source =
//       tarnwick_host::open_fleet(options.inputs, *registry, tarnwick_platform::UTC.now());
//   // registry now holds the fleet; source.sync_fn keeps it fresh; source.description says what
//
// Thread-safety: call at start-up on the controlling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fleet/fleet_inputs.hpp"
#include "tarnwick_platform/control_plane.hpp"

namespace tarnwick_host {

struct FleetSource {
  bool demo = false;
  std::string description;  // "fleet file fleet.json", "SQLite registry fleet.db", the demo
  std::size_t node_count = 0;
  tarnwick_platform::control_plane::SyncFn sync_fn;  // re-reads the source, or plays the demo on
};

// Reads the fleet file (at most `inputs.max_fleet_bytes`), the database registry, or builds the
// demo fleet as it stands at `now`, and installs it into `registry`. Throws InputError /
// tarnwick_platform::JsonError for a bad file or a bad option or a registry that cannot be
// reached, DatabaseError for a registry's URL, query or rows (see fleet_file.hpp,
// database/database_error.hpp), leaving the registry unchanged. Registers no provider.
FleetSource open_fleet(const FleetInputs& inputs,
                       tarnwick_platform::registry::TrustRegistry& registry,
                       tarnwick_platform::Instant now);

}  // namespace tarnwick_host
