// The start-up check of the settings the background loops run on, beyond what the resolver reads.
//
// The resolver accepts every number for the intervals and the threshold, NaN and negative ones
// included, and so does the library: a host may set them on purpose. The program is stricter
// where a value cannot work and says so where it probably is a slip:
//
// - a NaN interval is refused: a loop cannot wait NaN seconds, so its thread would end at its
//   first wait and the program would run on without syncing or dispatching;
// - a NaN heartbeat threshold marks no node stale, so every heartbeat counts as fresh however old,
//   and a negative interval means no pause at all between passes: each gets one warning line.
//
//   std::vector<std::string> warnings = tarnwick_host::check_loop_settings(*config, "cp.json");
//
// Thread-safety: pure; call from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tarnwick_platform/control_plane.hpp"

namespace tarnwick_host {

// Returns the warning lines (without the program's prefix) for `config`, whose settings came from
// `source` (the configuration file, or "the default configuration"). Throws InputError "SOURCE:
// KEY is NaN: ..." naming the first interval that is NaN.
std::vector<std::string> check_loop_settings(
    const tarnwick_platform::control_plane::ControlPlaneConfig& config, std::string_view source);

}  // namespace tarnwick_host
