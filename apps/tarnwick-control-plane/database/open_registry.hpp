// Opening the database registry that a `--registry` URL names: the one place that knows every
// kind (sqlite_registry.hpp, postgres_registry.hpp). The rest of the program sees only the
// interface, RegistryDatabase (registry_database.hpp).
//
//   std::unique_ptr<tarnwick_host::RegistryDatabase> database =
//       tarnwick_host::open_registry_database({.url = "sqlite:fleet.db"});
//   if (tarnwick_host::is_postgres_registry_url(url)) { ... }   // what --leader-lock needs
//
// Thread-safety: pure functions; any thread.
#pragma once

#include <memory>
#include <string_view>

#include "database/registry_database.hpp"

namespace tarnwick_host {

// Opens nothing yet: checks the URL and the queries' shape and returns the source. Throws
// DatabaseError for an unknown scheme or an empty path or query.
std::unique_ptr<RegistryDatabase> open_registry_database(const RegistryOptions& options);

// Whether `url` names a PostgreSQL registry (postgresql://... or postgres://...), whose URL is
// then a libpq connection string (postgres_connection.hpp).
bool is_postgres_registry_url(std::string_view url);

}  // namespace tarnwick_host
