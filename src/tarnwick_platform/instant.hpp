// Instants and the UTC clock of the control plane.
//
// An instant is a point on the UTC time line with microsecond resolution. Heartbeats, the reference
// instant of a selection and every `now` parameter use it. Durations are plain seconds as `double`.
//
//   tarnwick_platform::Instant t = tarnwick_platform::UTC.now();
//
// Thread-safety: everything here is a value or a stateless function; use it from any thread.
#pragma once

#include <chrono>

namespace tarnwick_platform {

// A UTC instant, microseconds since 1970-01-01T00:00:00Z (leap seconds not counted, as in POSIX).
using Instant = std::chrono::sys_time<std::chrono::microseconds>;

// The UTC time zone. `UTC.now()` reads the wall clock once and returns it as an instant.
struct Utc {
  // Returns the current wall-clock time, truncated to the microsecond. Never throws.
  static Instant now() noexcept {
    return std::chrono::time_point_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now());
  }
};

inline constexpr Utc UTC{};

}  // namespace tarnwick_platform
