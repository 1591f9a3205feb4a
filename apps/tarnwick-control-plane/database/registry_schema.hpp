// The default schema (its CREATE statements, written once with each database's types filled in)
// and the queries that read it, shared by the SQLite and PostgreSQL registries.
//
//   exec(db, registry_schema::create_tables_sql(kColumnTypes).c_str());
//
// Thread-safety: pure; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "database/registry_records.hpp"

namespace tarnwick_host::registry_schema {

inline constexpr const char* kDefaultNodesQuery =
    "SELECT node_id, lifecycle, attributes FROM tarnwick_nodes ORDER BY registry_order";
inline constexpr const char* kDefaultAgentsQuery =
    "SELECT node_id, last_heartbeat, attributes FROM tarnwick_agents ORDER BY registry_order";

// Whether `sql` is one of the default queries, and the hint for a registry without its tables.
inline bool is_default_query(const std::string& sql) {
  return sql == kDefaultNodesQuery || sql == kDefaultAgentsQuery;
}
inline constexpr const char* kInitHint = " (`registry init --registry URL` creates the tables)";

// How messages name the query that reads `kind`'s list: "the nodes query" for the default one,
// else the option that gave it ("--nodes-query").
inline const char* query_label(const std::string& sql, RecordKind kind) {
  if (kind == RecordKind::node) {
    return is_default_query(sql) ? "the nodes query" : "--nodes-query";
  }
  return is_default_query(sql) ? "the agents query" : "--agents-query";
}

// One database's names for the schema's column types.
struct ColumnTypes {
  std::string_view order;         // registry_order, the list position
  std::string_view text;          // node_id, lifecycle
  std::string_view heartbeat;     // last_heartbeat
  std::string_view json;          // attributes, a JSON object
  std::string_view json_type_of;  // the function that names a JSON value's type ("object")
};

// The statements that create the default schema's tables and index, each IF NOT EXISTS, so that
// running them on a registry that has them changes nothing. Throws only std::bad_alloc.
inline std::string create_tables_sql(const ColumnTypes& types) {
  static constexpr std::string_view kTemplate = R"sql(
CREATE TABLE IF NOT EXISTS tarnwick_nodes (
  registry_order {order} PRIMARY KEY,
  node_id {text} NOT NULL,
  lifecycle {text},
  attributes {json} CHECK (attributes IS NULL OR {json_type_of}(attributes) = 'object')
);
CREATE TABLE IF NOT EXISTS tarnwick_agents (
  registry_order {order} PRIMARY KEY,
  node_id {text} NOT NULL,
  last_heartbeat {heartbeat},
  attributes {json} CHECK (attributes IS NULL OR {json_type_of}(attributes) = 'object')
);
CREATE INDEX IF NOT EXISTS tarnwick_agents_by_node ON tarnwick_agents (node_id);
)sql";
  const std::pair<std::string_view, std::string_view> fills[] = {
      {"{order}", types.order},
      {"{text}", types.text},
      {"{heartbeat}", types.heartbeat},
      {"{json}", types.json},
      {"{json_type_of}", types.json_type_of}};
  std::string sql;
  for (std::size_t at = 0; at < kTemplate.size();) {
    bool filled = false;
    for (const auto& [placeholder, value] : fills) {
      if (kTemplate.substr(at, placeholder.size()) == placeholder) {
        sql += value;
        at += placeholder.size();
        filled = true;
        break;
      }
    }
    if (!filled) sql += kTemplate[at++];
  }
  return sql;
}

// Keys of a fleet record that have columns of their own; the others go into `attributes`.
inline constexpr const char* kNodeColumns[] = {"node_id", "lifecycle"};
inline constexpr const char* kAgentColumns[] = {"node_id", "last_heartbeat"};

}  // namespace tarnwick_host::registry_schema
