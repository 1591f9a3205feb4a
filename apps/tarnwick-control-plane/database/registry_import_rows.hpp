// The rows of a fleet's records as a registry import writes them: per record its node_id, lifecycle
// or last_heartbeat, and its other keys as one JSON object (absent when there are none).
//
//   for_each_import_row(fleet, [&](const ImportRow& row) { ... bind and insert ... });
//
// Thread-safety: pure; any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "database/registry_database.hpp"
#include "database/registry_records.hpp"
#include "tarnwick_platform/instant.hpp"

namespace tarnwick_host {

struct ImportRow {
  RecordKind kind = RecordKind::node;
  long long registry_order = 0;  // 1, 2, ... within each list, in the file's order
  std::string node_id;
  // A node's lifecycle (text as it is; another kind of value as its JSON text), absent for none.
  std::optional<std::string> lifecycle;
  // An agent's heartbeat when it reads as RFC 3339: the file's text and the instant it names.
  std::optional<std::string> heartbeat_text;
  std::optional<tarnwick_platform::Instant> heartbeat;
  std::optional<std::string> attributes;  // a JSON object
};

// Calls `row` for every node, then every agent. Returns the counts.
ImportCounts for_each_import_row(const ImportRecords& fleet,
                                 const std::function<void(const ImportRow&)>& row);

}  // namespace tarnwick_host
