// A PostgreSQL server as the program reaches it: the connection string, a description for
// messages, and connections that are set up the same way every time.
//
//   auto endpoint = tarnwick_host::PostgresEndpoint::parse("postgresql://cp@db/fleet");
//   tarnwick_host::PgConnection connection = endpoint.connect();   // throws RegistryUnavailable
//
// The connection string is any libpq connection URI or key=value string. Its password, when it
// has one, is never shown: descriptions name only host, port, database and user, and every
// message from libpq passes through `scrub`, which removes the password in its written and its
// decoded form (a URI that libpq cannot read may be quoted back by it). Better still, leave the
// password out of the string and let libpq take it from PGPASSWORD or the file PGPASSFILE
// (default ~/.pgpass), so that it is not visible in the process list either.
//
// Every connection works in UTC with ISO dates and UTF-8, whatever the server's defaults, so
// that timestamps arrive as text that names their zone.
//
// Thread-safety: an endpoint is immutable; a connection is used by one thread at a time.
#pragma once

#include <libpq-fe.h>

#include <memory>
#include <string>
#include <vector>

namespace tarnwick_host {

struct PgConnectionCloser {
  void operator()(PGconn* connection) const noexcept { PQfinish(connection); }
};
using PgConnection = std::unique_ptr<PGconn, PgConnectionCloser>;

struct PgResultClearer {
  void operator()(PGresult* result) const noexcept { PQclear(result); }
};
using PgResult = std::unique_ptr<PGresult, PgResultClearer>;

class PostgresEndpoint {
 public:
  // Throws InputError ("--registry: ...", without the password) when libpq cannot read it.
  static PostgresEndpoint parse(const std::string& connection_string);

  const std::string& connection_string() const noexcept { return connection_string_; }
  // "PostgreSQL registry (database fleet, host db, user cp)".
  const std::string& description() const noexcept { return description_; }

  // `message` on one line, without a trailing newline, with every form of the password removed.
  std::string scrub(std::string message) const;

  // Opens a connection and sets up its session. Throws RegistryUnavailable naming the endpoint
  // and libpq's reason (scrubbed).
  PgConnection connect() const;

  // Runs `sql` (fixed text of the program's own, never data) and checks it succeeded. Throws
  // RegistryUnavailable when the connection is gone, InputError otherwise.
  void exec(PGconn* connection, const char* sql) const;

  // Throws the error of a failed result or connection: RegistryUnavailable when the connection
  // is gone, InputError otherwise; `doing` says what failed.
  [[noreturn]] void fail(PGconn* connection, const PGresult* result, const std::string& doing,
                         const char* hint = "") const;

 private:
  std::string connection_string_;
  std::string description_;
  std::vector<std::string> secrets_;
};

}  // namespace tarnwick_host
