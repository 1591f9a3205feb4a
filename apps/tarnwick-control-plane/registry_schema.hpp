// The default schema's table and column names and the queries that read it, shared by the
// SQLite and PostgreSQL registries (their CREATE TABLE statements differ only in types).
#pragma once

#include <string>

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

// Keys of a fleet record that have columns of their own; the others go into `attributes`.
inline constexpr const char* kNodeColumns[] = {"node_id", "lifecycle"};
inline constexpr const char* kAgentColumns[] = {"node_id", "last_heartbeat"};

}  // namespace tarnwick_host::registry_schema
