// The PostgreSQL registry, `--registry postgresql://...`: a registry that several instances and
// other services share.
//
// One connection is kept between syncs and dropped at the first failure. A kept connection that
// the server ended meanwhile (a restart, idle_session_timeout, pg_terminate_backend) is found
// dead when the read uses it; the read is then made once more on a fresh connection, within the
// same sync. A read runs both queries in one REPEATABLE READ READ ONLY transaction, so both see
// one snapshot of the database, and rolls it back at the end and lets go of every advisory lock
// the session holds, so that nothing a query did (a large object, a notification, a setting, a
// lock) outlives the read. Each query is first prepared on its own over the extended protocol,
// which takes exactly one statement, and described (column names and types); its rows then
// stream in as `COPY (query) TO STDOUT` text, with no round trip and no result object per row. A
// timestamptz heartbeat arrives as RFC 3339 text in UTC, fraction included; a timestamp without
// time zone names no zone and so counts as no heartbeat, as such text does in a fleet file.
//
// Every session runs under statement_timeout (60 s) and lock_timeout (10 s) unless the
// connection string, PGOPTIONS, the role, the database or the server sets them; an import's COPY
// is bounded in its lock waits only.
//
// In the default schema `last_heartbeat` is timestamptz and `attributes` jsonb. `registry
// import` writes with COPY.
//
// Thread-safety: see registry_database.hpp.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "database/registry_database.hpp"

namespace tarnwick_host {

std::unique_ptr<RegistryDatabase> make_postgres_registry(const std::string& connection_string,
                                                         const RegistryOptions& options);

// A timestamptz as PostgreSQL writes it in UTC with ISO dates ("2026-12-31 04:24:37.5+00"), as
// RFC 3339 ("2026-12-31 04:24:37.5Z"); other text comes back as it is.
std::string rfc3339_from_timestamptz(std::string_view text);

}  // namespace tarnwick_host
