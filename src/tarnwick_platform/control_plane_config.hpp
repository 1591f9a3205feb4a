// `ControlPlaneConfig`: the typed configuration of the control plane.
//
// Build it with any subset of its fields; the rest keep their defaults:
//
//   ControlPlaneConfig cfg{.test_interval_seconds = 600.0, .test_parallel = 4};
//
// or resolve it from a raw configuration map with `_resolve_config` (control_plane.hpp). Building
// checks and converts nothing: zero, negative and non-finite intervals are kept as given.
//
// Thread-safety: a plain value. `ControlPlaneLoops` shares one record with its host and both loop
// threads read it without a lock, each field afresh at each use. While the loops run, a field may
// only be changed on the thread that reads it: `sync_interval_seconds` on the sync thread (from
// the sync callback, say), the other four on the scheduler thread (from the dispatch callback).
// Changing a field from any other thread is a data race.
#pragma once

#include <cstdint>
#include <string>

namespace tarnwick_platform::control_plane {

struct ControlPlaneConfig {
  double sync_interval_seconds = 3600.0;        // pause of the sync thread between passes
  double test_interval_seconds = 21600.0;       // pause before each scheduling pass
  std::string test_mode = "quick";              // handed to the dispatch callback as `mode`
  std::int64_t test_parallel = 1;               // handed to the dispatch callback as `parallel`
  double heartbeat_stale_after_seconds = 60.0;  // largest heartbeat age that is still fresh

  // Equal when all five fields are equal (a NaN field is equal to nothing, as doubles are).
  friend bool operator==(const ControlPlaneConfig&, const ControlPlaneConfig&) = default;
};

}  // namespace tarnwick_platform::control_plane
