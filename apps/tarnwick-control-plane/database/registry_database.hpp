// A fleet registry kept in a database: `--registry sqlite:PATH` or `--registry postgresql://...`.
//
// The default schema has one table of node records and one of agent records; the column
// `registry_order` gives the registry's order (ascending), and `attributes` holds a record's
// further keys as a JSON object:
//
//   tarnwick_nodes  (registry_order, node_id, lifecycle, attributes)
//   tarnwick_agents (registry_order, node_id, last_heartbeat, attributes)
//
// An inventory that lives in other tables is read with `--nodes-query` / `--agents-query`: one
// read-only SELECT each, returning columns named node_id and lifecycle / last_heartbeat, and
// optionally attributes (registry_records.hpp says how columns become records). The queries are
// the operator's, given whole; the program never puts data into SQL text (every value it writes
// is a bound parameter or a COPY row).
//
//   auto database = tarnwick_host::open_registry_database({.url = "sqlite:fleet.db"});
//   database->create_schema();                       // `registry init`
//   tarnwick_host::install_refresh(registry, database->read_fleet());   // every sync
//
// A read takes both lists in one read-only transaction, so a refresh is one consistent snapshot.
// A failure throws and leaves nothing behind: the next call opens a fresh connection. A member of
// `attributes` named like a column of its record is ignored: the columns decide.
//
// open_registry.hpp opens the kind a URL names.
//
// Thread-safety: one object is used by one thread at a time (the sync thread, after start-up on
// the controlling thread); it holds its own connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "database/database_error.hpp"
#include "database/registry_records.hpp"
#include "tarnwick_platform/instant.hpp"
#include "tarnwick_platform/value.hpp"

namespace tarnwick_host {

struct RegistryOptions {
  std::string url;                         // sqlite:PATH or postgresql://... (postgres:// too)
  std::optional<std::string> nodes_query;  // absent: the default schema's table
  std::optional<std::string> agents_query;
  // Largest text of one refresh's records (the JSON they make), as --max-fleet-bytes limits a
  // fleet file; a bigger refresh fails as a bad read does.
  std::uint64_t max_bytes = std::uint64_t{4} << 30;
};

struct ImportCounts {
  std::size_t nodes = 0;
  std::size_t agents = 0;
  std::size_t agents_without_heartbeat = 0;  // heartbeats that were missing or not RFC 3339
};

// The records an import writes: a JSON array of node records and one of agent records, as a
// fleet file holds them (fleet/fleet_file.hpp reads one). Views: the caller keeps the document
// they point into alive for the call.
struct ImportRecords {
  tarnwick_platform::Value nodes;
  tarnwick_platform::Value agents;
};

class RegistryDatabase {
 public:
  virtual ~RegistryDatabase() = default;

  // "SQLite registry fleet.db" or "PostgreSQL registry (host ..., database ...)"; never holds a
  // password. Used in every message about this registry.
  virtual const std::string& description() const = 0;

  // Reads both lists in one read-only transaction. Throws DatabaseError for a bad row or a query
  // that cannot run, RegistryUnavailable when the database cannot be reached, JsonError for
  // records that do not read; the caller's registry is not touched.
  virtual RegistryRefresh read_fleet() = 0;

  // Creates the default schema's tables where they are missing; keeps any that exist.
  virtual void create_schema() = 0;

  // Replaces the default schema's records with the fleet's, in one transaction (creating the
  // tables first if needed). A heartbeat that is not RFC 3339 text is stored as null: it counts
  // as no heartbeat either way.
  virtual ImportCounts import_fleet(const ImportRecords& fleet) = 0;

  // Sets the last heartbeat of the agents of `node_id` to `at`; adds an agent at the end of the
  // registry order when the node has none. Returns true when an agent was added.
  virtual bool record_heartbeat(const std::string& node_id, tarnwick_platform::Instant at) = 0;
};

// Text that a database hands back for a message (its error text, a name or value it quotes),
// with every byte that is not part of valid UTF-8 written as \xNN, so that a message stays
// UTF-8 whatever the database holds; control characters are left to the line writer
// (tarnwick_platform/one_line.hpp), as in any other message. Pure; any thread.
std::string printable_database_text(std::string_view text);

}  // namespace tarnwick_host
