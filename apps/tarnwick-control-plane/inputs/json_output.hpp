// The JSON the host program writes: dispatch lines, selection decisions and configurations.
//
// The layout follows Python's json module, the host's home ecosystem: ", " and ": " separators on
// one line, or an indent of two spaces for a document. Numbers that JSON cannot spell are written
// NaN, Infinity and -Infinity, as Python writes them, so that a configuration printed by the
// program reads back both in Python and in the program itself (nonfinite_json.hpp).
//
//   std::cout << tarnwick_host::dispatch_line({"fra-01", "fra-02"}, "quick", 1) << '\n';
//   // {"node_ids": ["fra-01", "fra-02"], "mode": "quick", "parallel": 1}
//
// Text that is not valid UTF-8 is written with U+FFFD in place of the bad bytes rather than
// failing (the records come from a JSON parser that validates UTF-8, so this is only a guard).
// Thread-safety: pure functions; call from any thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick_platform/control_plane.hpp"

namespace tarnwick_host {

// One line, without its newline: {"node_ids": [...], "mode": "...", "parallel": N}.
std::string dispatch_line(const std::vector<std::string>& node_ids, const std::string& mode,
                          std::int64_t parallel);

// Writes the decision and a newline to `out`: an object indented by two spaces with the four
// lists in the record's field order, byte for byte the text of nlohmann::ordered_json's dump(2)
// (ids that are not valid UTF-8 get U+FFFD, as above). Writes piece by piece, without building the
// whole text or a JSON tree first (a decision over 10^6 nodes is tens of megabytes). Throws
// std::system_error when a write fails; what was written before stays written.
void write_decision_json(const tarnwick_platform::control_plane::ScheduleDecision& decision,
                         std::FILE* out);

// A decision whose ids are views into text that outlives it (`select` reading a fleet file
// directly, fleet/direct_select.hpp): the same four lists, without a copy of each id.
struct DecisionViews {
  std::vector<std::string_view> eligible;
  std::vector<std::string_view> skipped_decommissioned;
  std::vector<std::string_view> skipped_no_heartbeat;
  std::vector<std::string_view> skipped_stale;
};

// The text write_decision_json writes for the same ids, whole (newline included), for a decision
// whose ids must be let go of before anything is written: `select`'s direct reading holds them in a
// mapped file whose writers it keeps waiting, so it renders first, lets the file go, then writes
// with write_decision_text. Throws std::bad_alloc.
std::string decision_json_text(const DecisionViews& decision);

// Writes `text` to `out` and flushes it. Throws std::system_error as write_decision_json does.
void write_decision_text(std::string_view text, std::FILE* out);

// An indented object with the configuration's five fields, in the record's order; doubles keep a
// fraction or exponent (3600.0) so that they read back as floating-point numbers.
std::string config_json(const tarnwick_platform::control_plane::ControlPlaneConfig& config);

// A double as Python's json module writes it: shortest text that reads back exactly, with ".0"
// for integral values, and NaN / Infinity / -Infinity.
std::string number_json(double value);

}  // namespace tarnwick_host
