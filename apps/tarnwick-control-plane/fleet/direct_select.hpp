// `select` on a fleet file without a parsed document: the file is mapped (mapped_fleet_text.hpp),
// scanned once (fleet_scan.hpp), and its records are selected by the shared rules, walked in
// batches as the library walks its registry (json_selection/batched_selection.hpp).
//
//   std::optional<ScheduleDecision> decision =
//       tarnwick_host::select_fleet_file_directly("fleet.json", limit, 60.0, now);
//   if (!decision) { /* the usual way: read_fleet_file, a registry, select_test_targets */ }
//
// It never reports and never writes: when it declines (anything unusual about the file or its
// text, memory that runs out), the usual way reads the same file and gives that file's decision
// or message, so every message of `select` has one home. When it answers, the answer is the one
// the usual way gives for the same text.
//
// Thread-safety: keeps no state; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "fleet/fleet_scan.hpp"
#include "tarnwick_platform/instant.hpp"
#include "tarnwick_platform/schedule_decision.hpp"

namespace tarnwick_host {

// The decision over scanned records, by the shared rules (the last agent record for an id wins).
// Throws std::bad_alloc.
tarnwick_platform::control_plane::ScheduleDecision select_scanned(
    const ScannedFleet& fleet, double threshold_seconds, tarnwick_platform::Instant moment);

// The decision over the fleet file at `path` (at most `max_bytes`, the --max-fleet-bytes limit),
// or nullopt to decline. Throws nothing.
std::optional<tarnwick_platform::control_plane::ScheduleDecision> select_fleet_file_directly(
    const std::string& path, std::uint64_t max_bytes, double threshold_seconds,
    tarnwick_platform::Instant moment) noexcept;

}  // namespace tarnwick_host
