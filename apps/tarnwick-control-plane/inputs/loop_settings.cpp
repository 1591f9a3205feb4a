/*
 * Tests both loop intervals and the heartbeat threshold, throwing at the first NaN interval and
 * otherwise collecting warning lines in a fixed order. It prints nothing itself, so the caller
 * decides where the lines go.
 */
#include "inputs/loop_settings.hpp"

#include <cmath>
#include <cstdio>

#include "inputs/input_error.hpp"

namespace tarnwick_host {
namespace {

// %g keeps six significant digits: -0.5 gives "-0.5" and -1234567 gives "-1.23457e+06", so the
// text fits the buffer for every double.
std::string number_text(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

}  // namespace

std::vector<std::string> check_loop_settings(
    const tarnwick_platform::control_plane::ControlPlaneConfig& config, std::string_view source) {
  struct Interval {
    const char* key;
    double seconds;
    const char* loop;
  };
  const Interval intervals[] = {
      {"sync_interval_seconds", config.sync_interval_seconds, "sync"},
      {"test_interval_seconds", config.test_interval_seconds, "scheduler"},
  };
  std::vector<std::string> warnings;
  for (const Interval& interval : intervals) {
    // NaN needs a test of its own, because NaN < 0 is false and the comparison below would let it
    // through.
    if (std::isnan(interval.seconds)) {
      throw InputError(std::string(source) + ": " + interval.key + " is NaN: the " + interval.loop +
                       " loop cannot wait NaN seconds; give a number of seconds (inf: never)");
    }
    // Zero passes without a warning, while -inf is caught here like any negative number.
    if (interval.seconds < 0) {
      warnings.push_back("warning: " + std::string(source) + ": " + interval.key + " is " +
                         number_text(interval.seconds) + ": a negative interval does not wait, " +
                         "so the " + interval.loop + " loop runs its passes without any pause");
    }
  }
  if (std::isnan(config.heartbeat_stale_after_seconds)) {
    warnings.push_back("warning: " + std::string(source) +
                       ": heartbeat_stale_after_seconds is NaN, which marks no node stale: every "
                       "heartbeat counts as fresh, however old");
  }
  return warnings;
}

}  // namespace tarnwick_host
