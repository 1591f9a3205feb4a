// `select` on a fleet file without a parsed document: the file is mapped (mapped_fleet_text.hpp),
// scanned once (fleet_scan.hpp), and its records are sorted by the shared rules
// (core/target_selection.hpp: RecordReader and classify, over scanned_records.hpp's values).
//
//   std::optional<tarnwick_host::DirectDecision> decision =
//       tarnwick_host::select_fleet_file_directly("fleet.json", limit, 60.0, now);
//   if (decision) {
//     std::string text = decision_json_text(decision->lists);  // while the file is held
//     decision.reset();                                         // lets the file and its lease go
//     write_decision_text(text, stdout);
//   } else { /* the usual way: read_fleet_file, a registry, select_test_targets */ }
//
// The walk is this reader's own, as each kind of record brings its own (the library's is
// json_selection/batched_selection.hpp): the agents go into a flat index that holds each agent's
// scanned heartbeat itself, so that a probe finds it without a further fetch, and the nodes are
// probed sixteen at a time with their fetches overlapped, a large list in parts on a few threads.
// The rules of the walk are the shared ones: the index is complete before the first node, the last
// agent record for an id wins, and the nodes are sorted in file order.
//
// It never reports and never writes: when it declines (anything unusual about the file or its
// text, memory that runs out), the usual way reads the same file and gives that file's decision
// or message, so every message of `select` has one home. When it answers, the answer is the one
// the usual way gives for the same text.
//
// Thread-safety: keeps no state; any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "fleet/fleet_scan.hpp"
#include "fleet/mapped_fleet_text.hpp"
#include "inputs/json_output.hpp"
#include "tarnwick_platform/instant.hpp"

namespace tarnwick_host {

// The decision over scanned records, its ids views into the records' text. The nodes are sorted
// in `workers` parts on as many threads (this one among them), or, with 0, in one part per
// 100 000 nodes up to four; the lists are the same whatever the parts. Throws std::bad_alloc, and
// std::system_error when a thread cannot start.
DecisionViews select_scanned(const ScannedFleet& fleet, double threshold_seconds,
                             tarnwick_platform::Instant moment, std::size_t workers = 0);

// A decision read straight from a fleet file, with what its ids point into: the mapped text, and
// the ids that were written with escapes.
struct DirectDecision {
  MappedFleetText text;
  std::deque<std::string> unescaped;
  DecisionViews lists;
};

// The decision over the fleet file at `path` (at most `max_bytes`, the --max-fleet-bytes limit),
// or nullopt to decline. Throws nothing.
std::optional<DirectDecision> select_fleet_file_directly(
    const std::string& path, std::uint64_t max_bytes, double threshold_seconds,
    tarnwick_platform::Instant moment) noexcept;

}  // namespace tarnwick_host
