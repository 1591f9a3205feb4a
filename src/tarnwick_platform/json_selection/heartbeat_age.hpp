// The age of a heartbeat at a moment, in seconds, as every C++ record source of the selection
// measures it (the shared rules compare it with the staleness threshold):
//
//   double age = tarnwick_platform::json_selection::heartbeat_age_seconds(now, heartbeat);
//
// Pure; any thread.
#pragma once

#include <cstdint>

#include "tarnwick_platform/instant.hpp"

namespace tarnwick_platform::json_selection {

// `moment - heartbeat` in seconds; negative for a heartbeat after the moment. Exact to the
// microsecond while the difference fits 64 bits of microseconds.
inline double heartbeat_age_seconds(Instant moment, Instant heartbeat) noexcept {
  std::int64_t moment_us = moment.time_since_epoch().count();
  std::int64_t heartbeat_us = heartbeat.time_since_epoch().count();
  std::int64_t age_us;
  if (__builtin_sub_overflow(moment_us, heartbeat_us, &age_us)) {
    // Only instants hundreds of thousands of years apart get here; their age as a double is
    // exact enough.
    return (static_cast<double>(moment_us) - static_cast<double>(heartbeat_us)) / 1e6;
  }
  return static_cast<double>(age_us) / 1e6;
}

}  // namespace tarnwick_platform::json_selection
