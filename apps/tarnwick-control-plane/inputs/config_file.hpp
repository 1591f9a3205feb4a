// The configuration file: the raw configuration map of the control plane, as a JSON document.
//
//   {"test_interval_seconds": 600, "test_mode": "full", "heartbeat_stale_after_seconds": "inf"}
//
// The file holds one JSON object, handed as it is to `_resolve_config`, which reads its five keys
// and gives every missing one its default; other keys are ignored. A top-level `null` counts as
// no configuration at all. Python's literals NaN, Infinity and -Infinity are read too
// (nonfinite_json.hpp), so that what the `config` command prints reads back.
//
//   tarnwick_host::LoadedConfig loaded = tarnwick_host::load_config("cp.json");  // or nullopt
//   auto config = std::make_shared<ControlPlaneConfig>(loaded.config);
//
// Thread-safety: keeps no state; runs on the calling thread and reads only the file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "inputs/input_file.hpp"
#include "tarnwick_platform/control_plane.hpp"
#include "tarnwick_platform/json_document.hpp"

namespace tarnwick_host {

struct LoadedConfig {
  tarnwick_platform::control_plane::ControlPlaneConfig config;
  // The parsed file, when one was given and it is not `null`; it holds the raw map.
  std::shared_ptr<const tarnwick_platform::JsonDocument> document;

  // True when the raw map has the top-level key `key` (for settings a host defaults differently,
  // such as the demo's short intervals).
  bool sets(std::string_view key) const;
};

// Resolves `text` (named `source` in messages). Throws InputError naming the source and the key:
// "SOURCE: invalid JSON at line L, column C: ...", "SOURCE: the configuration must be a JSON
// object, not a list", "SOURCE: test_parallel: cannot read "4.0" as an integer".
LoadedConfig resolve_config_text(std::string_view text, std::string_view source);

// Reads the file at `path` (at most `max_bytes`, the limit that --max-settings-bytes sets) and
// resolves it; no path gives all defaults. Throws InputError as read_input_file and
// resolve_config_text do, also when memory runs out.
LoadedConfig load_config(const std::optional<std::string>& path,
                         std::uint64_t max_bytes = kDefaultSettingsBytes);

}  // namespace tarnwick_host
