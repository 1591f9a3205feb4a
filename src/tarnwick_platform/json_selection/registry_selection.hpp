// The target selection over the library's own registry: records that are views into parsed JSON.
//
//   control_plane::ScheduleDecision d =
//       json_selection::select_test_targets(registry, 60.0, UTC.now());
//
// It walks the registry's lists in batches (batched_selection.hpp) and classifies each node by the
// shared rules (core/target_selection.hpp); heartbeats are read by `registry::_parse_timestamp`.
// The public `control_plane::select_test_targets` (control_plane.hpp) is this function with its
// options unpacked; the binding's `python::select_test_targets` is the same operation over Python
// objects.
//
// Throws what the registry's lists throw, and for a bad record TypeError or KeyError naming it
// ("node record at index 3 has no \"node_id\""). Runs on the calling thread; reads the registry
// through `list_nodes()` and `list_agents()` only, and keeps their snapshot alive while it reads.
#pragma once

#include "tarnwick_platform/instant.hpp"
#include "tarnwick_platform/registry.hpp"
#include "tarnwick_platform/schedule_decision.hpp"

namespace tarnwick_platform::json_selection {

control_plane::ScheduleDecision select_test_targets(const registry::TrustRegistry& registry,
                                                    double threshold_seconds, Instant moment);

}  // namespace tarnwick_platform::json_selection
