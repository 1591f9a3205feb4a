// The PostgreSQL registry, `--registry postgresql://...`: a registry that several instances and
// other services share.
//
// One connection is kept between syncs and dropped at the first failure; the next sync connects
// again. A read runs both queries in one REPEATABLE READ READ ONLY transaction, so both see one
// snapshot of the database. Each query is first prepared on its own over the extended protocol,
// which takes exactly one statement, and described (column names and types); its rows then
// stream in as `COPY (query) TO STDOUT` text, with no round trip and no result object per row. A
// timestamptz heartbeat arrives as RFC 3339 text in UTC, fraction included; a timestamp without
// time zone names no zone and so counts as no heartbeat, as such text does in a fleet file.
//
// In the default schema `last_heartbeat` is timestamptz and `attributes` jsonb. `registry
// import` writes with COPY.
//
// Thread-safety: see registry_database.hpp.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "registry_database.hpp"

namespace tarnwick_host {

std::unique_ptr<RegistryDatabase> make_postgres_registry(const std::string& connection_string,
                                                         const RegistryOptions& options);

// A timestamptz as PostgreSQL writes it in UTC with ISO dates ("2026-12-31 04:24:37.5+00"), as
// RFC 3339 ("2026-12-31 04:24:37.5Z"); other text comes back as it is.
std::string rfc3339_from_timestamptz(std::string_view text);

}  // namespace tarnwick_host
