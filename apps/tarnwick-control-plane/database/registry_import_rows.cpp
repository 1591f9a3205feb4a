/*
 * Turns the two JSON arrays of an import into flat rows, one callback call per record, nodes
 * before agents. Each record is split into its column values, and its remaining members are
 * gathered into one JSON object text. The rows own copies of their text, while the caller decides
 * how they are stored.
 */
#include "database/registry_import_rows.hpp"

#include <string_view>

#include "tarnwick_platform/registry.hpp"

namespace tarnwick_host {
namespace {

using tarnwick_platform::Value;

ImportRow row_of(RecordKind kind, long long order, Value record) {
  ImportRow row;
  row.kind = kind;
  row.registry_order = order;
  std::string attributes;
  simdjson::dom::object fields;
  // Checked to be an object with a text node_id when the file was read.
  if (record.get_object().get(fields) != simdjson::SUCCESS) return row;
  // A key is a column only for its own kind: last_heartbeat on a node, or lifecycle on an agent,
  // lands in attributes.
  for (auto field : fields) {
    std::string_view key = field.key;
    if (key == "node_id") {
      std::string_view id;
      if (field.value.get_string().get(id) == simdjson::SUCCESS) row.node_id = std::string(id);
    } else if (kind == RecordKind::node && key == "lifecycle") {
      if (field.value.is_string()) {
        std::string_view text;
        if (field.value.get_string().get(text) == simdjson::SUCCESS) {
          row.lifecycle = std::string(text);
        }
      } else if (!field.value.is_null()) {
        // Other JSON types keep their JSON text, so the number 7 becomes "7"; null leaves
        // lifecycle unset.
        row.lifecycle = simdjson::minify(field.value);
      }
    } else if (kind == RecordKind::agent && key == "last_heartbeat") {
      // A heartbeat that does not parse is dropped, not moved to attributes.
      if (auto instant = tarnwick_platform::registry::_parse_timestamp(field.value)) {
        row.heartbeat = instant;
        std::string_view text;
        if (field.value.get_string().get(text) == simdjson::SUCCESS) {
          row.heartbeat_text = std::string(text);
        }
      }
    } else {
      // An empty string means no member yet: a:1 then b:2 builds {"a":1,"b":2}, closed after the
      // loop.
      attributes += attributes.empty() ? '{' : ',';
      append_json_string(attributes, key);
      attributes += ':';
      attributes += simdjson::minify(field.value);
    }
  }
  if (!attributes.empty()) row.attributes = attributes + '}';
  return row;
}

}  // namespace

ImportCounts for_each_import_row(const ImportRecords& fleet,
                                 const std::function<void(const ImportRow&)>& row) {
  ImportCounts counts;
  long long order = 0;
  simdjson::dom::array nodes;
  simdjson::dom::array agents;
  if (fleet.nodes.get_array().get(nodes) != simdjson::SUCCESS ||
      fleet.agents.get_array().get(agents) != simdjson::SUCCESS) {
    return counts;  // never: both were checked to be lists when the file was read
  }
  for (Value record : nodes) {
    row(row_of(RecordKind::node, ++order, record));
    ++counts.nodes;
  }
  // Each list numbers its records from 1.
  order = 0;
  for (Value record : agents) {
    ImportRow agent = row_of(RecordKind::agent, ++order, record);
    if (!agent.heartbeat) ++counts.agents_without_heartbeat;
    row(agent);
    ++counts.agents;
  }
  return counts;
}

}  // namespace tarnwick_host
