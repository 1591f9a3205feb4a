// The SQLite registry, `--registry sqlite:PATH`: the embedded default for one machine.
//
// Each read opens the file read-only, runs both queries inside one transaction (so both see the
// same committed state) and closes it again, so a replaced or restored file is picked up at the
// next sync. `registry init` switches the file to write-ahead logging, so that heartbeat writers
// and the control plane's reads do not block each other. Readers and writers wait up to five
// seconds for a lock held by another connection, and a read's statement runs for at most 60 s.
//
// Where SQLite must write before it can read (roll back a crashed writer's journal, create the
// index of a WAL database's log), a read opens the file for writing with writes refused when the
// program may write the file and its directory; when it may not, a WAL database whose log holds
// no changes is read as an unchanging file (immutable=1), checked afterwards not to have changed,
// and anything else is refused with a message that names the access reading needs.
//
// In the default schema `last_heartbeat` is TEXT holding RFC 3339 (SQLite has no time type).
//
// Thread-safety: see registry_database.hpp.
#pragma once

#include <memory>

#include "database/registry_database.hpp"

namespace tarnwick_host {

// `path` is the part after "sqlite:". Throws DatabaseError for a query that is empty.
std::unique_ptr<RegistryDatabase> make_sqlite_registry(const std::string& path,
                                                       const RegistryOptions& options);

}  // namespace tarnwick_host
