// /metrics: the service's state in the Prometheus text exposition format (version 0.0.4).
//
//   std::string body = tarnwick_host::metrics_text(state.snapshot(), {.sync_alive = true, ...});
//
// Every name starts with tarnwick_control_plane_; counters end in _total, times in _seconds and
// instants in _timestamp_seconds (Unix time). An instant not yet known (no successful pass so
// far) is left out rather than written as 0. The leader gauges are written only when a leader
// lock is configured: `leader` is 1 only while this instance knows it leads, `leader_state` says
// which of leading, following, not_leading and unknown holds (1 for that one, 0 for the others).
//
// Thread-safety: a pure function; call from any thread.
#pragma once

#include <string>

#include "service_state.hpp"

namespace tarnwick_host {

struct LiveFacts {
  bool sync_alive = false;
  bool scheduler_alive = false;
  LeaderState leader = LeaderState::kNoLockConfigured;
  std::string leader_text;  // "leading (term 4; this instance dispatches)": the status page's
  std::string version;
};

// The Content-Type of the body.
inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

std::string metrics_text(const ServiceSnapshot& snapshot, const LiveFacts& live);

}  // namespace tarnwick_host
