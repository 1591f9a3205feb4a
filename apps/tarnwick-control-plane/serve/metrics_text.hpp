// /metrics: the service's state in the Prometheus text exposition format (version 0.0.4).
//
//   std::string body = tarnwick_host::metrics_text(state.snapshot(), live, steady_now);
//
// The service's own names start with tarnwick_control_plane_; counters end in _total, times in
// _seconds and instants in _timestamp_seconds (Unix time). The process's figures come under the
// standard process_* names (process_metrics.hpp). A figure not yet known (no pass so far, no
// failure so far, no work in progress) has no sample rather than a 0 that would read as a value.
// The leader gauges are written only when a leader lock is configured: `leader` is 1 only while
// this instance knows it leads, `leader_state` says which of leading, following, not_leading and
// unknown holds (1 for that one, 0 for the others).
//
// Thread-safety: reads /proc and its arguments; call from any thread.
#pragma once

#include <optional>
#include <string>

#include "serve/service_health.hpp"
#include "serve/service_state.hpp"
#include "tarnwick_platform/control_plane.hpp"

namespace tarnwick_host {

// What the record does not hold: the threads, the lock, the build, the bounds and settings in
// force and the registry's size, asked afresh for each request.
struct LiveFacts {
  bool sync_alive = false;
  bool scheduler_alive = false;
  LeaderState leader = LeaderState::kNoLockConfigured;
  std::string leader_text;  // "leading (term 4; this instance dispatches)": the status page's
  std::string version;
  std::string revision;  // the source's commit, "unknown" outside a git checkout
  HealthBounds bounds;
  tarnwick_platform::control_plane::ControlPlaneConfig config;  // as the loops started with it
  std::optional<std::size_t> registry_nodes;
  std::optional<std::size_t> registry_agents;

  LoopThreads threads() const { return {sync_alive, scheduler_alive}; }
};

// The Content-Type of the body.
inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

std::string metrics_text(const ServiceSnapshot& snapshot, const LiveFacts& live, SteadyTime now);

}  // namespace tarnwick_host
