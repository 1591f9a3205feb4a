// `ScheduleDecision`: the outcome of one target selection.
//
// Every node record the registry lists lands in exactly one of the four lists, and each list keeps
// the registry's node order. The record is a plain value: build it, copy it, compare it.
//
//   ScheduleDecision d = select_test_targets(registry, {.heartbeat_stale_after_seconds = 60.0});
//   for (const std::string& id : d.skipped_stale) std::cout << id << '\n';
//
// Thread-safety: a plain value; no sharing of its own.
#pragma once

#include <string>
#include <vector>

namespace tarnwick_platform::control_plane {

struct ScheduleDecision {
  std::vector<std::string> eligible;                // in service, fresh heartbeat: test now
  std::vector<std::string> skipped_decommissioned;  // lifecycle "decommissioned"
  std::vector<std::string> skipped_no_heartbeat;    // no agent, or no usable heartbeat time
  std::vector<std::string> skipped_stale;           // heartbeat older than the threshold

  friend bool operator==(const ScheduleDecision&, const ScheduleDecision&) = default;
};

}  // namespace tarnwick_platform::control_plane
