// The SQLite registry, `--registry sqlite:PATH`: the embedded default for one machine.
//
// Each read opens the file read-only, runs both queries inside one transaction (so both see the
// same committed state) and closes it again, so a replaced or restored file is picked up at the
// next sync. `registry init` switches the file to write-ahead logging, so that heartbeat writers
// and the control plane's reads do not block each other. Writers wait up to five seconds for a
// lock held by another writer.
//
// In the default schema `last_heartbeat` is TEXT holding RFC 3339 (SQLite has no time type).
//
// Thread-safety: see registry_database.hpp.
#pragma once

#include <memory>

#include "registry_database.hpp"

namespace tarnwick_host {

// `path` is the part after "sqlite:". Throws InputError for a query that is empty.
std::unique_ptr<RegistryDatabase> make_sqlite_registry(const std::string& path,
                                                       const RegistryOptions& options);

}  // namespace tarnwick_host
