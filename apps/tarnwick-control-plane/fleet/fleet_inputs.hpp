// What the command line says about where the fleet and the settings come from, shared by `run` and
// `select` (commands.hpp) and read by where the fleet comes from (fleet_source.hpp).
//
//   tarnwick_host::FleetInputs inputs{.fleet_path = "fleet.json"};
//   tarnwick_host::FleetSource source = tarnwick_host::open_fleet(inputs, registry, now);
//
// Thread-safety: a plain value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "inputs/input_file.hpp"

namespace tarnwick_host {

struct FleetInputs {
  std::optional<std::string> config_path;                    // --config FILE
  std::optional<std::string> fleet_path;                     // --fleet FILE; absent: the demo fleet
  std::optional<std::string> registry_url;                   // --registry URL, instead of --fleet
  std::optional<std::string> nodes_query;                    // --nodes-query SQL, with --registry
  std::optional<std::string> agents_query;                   // --agents-query SQL, with --registry
  std::uint64_t max_fleet_bytes = kDefaultFleetBytes;        // --max-fleet-bytes
  std::uint64_t max_settings_bytes = kDefaultSettingsBytes;  // --max-settings-bytes
};

}  // namespace tarnwick_host
