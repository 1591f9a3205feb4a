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
// What the server says besides results keeps the program's one-line form: a WARNING becomes one
// line on standard error ("tarnwick-control-plane: warning: PostgreSQL registry (...): ..."), a
// NOTICE or anything milder ("relation ... already exists, skipping", a query's RAISE NOTICE) is
// dropped, and an error is thrown as one line built from the server's fields (its message,
// detail, hint and the character it points at), never libpq's multi-line text. Text from the
// server is escaped where it is not UTF-8 (registry_database.hpp, printable_database_text).
//
// Thread-safety: an endpoint is immutable; a connection is used by one thread at a time.
#pragma once

#include <libpq-fe.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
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

// The SQLSTATE of a failed result ("42P01"), or "" when it has none (a lost connection).
std::string sqlstate_of(const PGresult* result);

class PostgresEndpoint {
 public:
  // Throws DatabaseError ("--registry: ...", without the password) when libpq cannot read it.
  static PostgresEndpoint parse(const std::string& connection_string);

  const std::string& connection_string() const noexcept { return connection_string_; }
  // "PostgreSQL registry (database fleet, host db, user cp)".
  const std::string& description() const noexcept { return description_; }

  // `message` on one line, without a trailing newline, with every form of the password removed.
  std::string scrub(std::string message) const;

  // Opens a connection and sets up its session (and the handling of notices above). Throws
  // RegistryUnavailable naming the endpoint and libpq's reason (scrubbed). The connection may
  // outlive the endpoint's moves but not the last copy of it.
  PgConnection connect() const;
  // The same with `overrides` (libpq keyword, value) set over what the connection string says.
  PgConnection connect(const std::vector<std::pair<std::string, std::string>>& overrides) const;

  // Runs `sql` (fixed text of the program's own, never data) and checks it succeeded. Throws
  // RegistryUnavailable when the connection is gone, DatabaseError otherwise.
  void exec(PGconn* connection, const char* sql) const;

  // Throws the error of a failed result or connection: RegistryUnavailable when the connection
  // is gone or the error ends the session (FATAL, SQLSTATE class 08, 57P01-57P05) even if libpq
  // has not yet seen the connection close, DatabaseError otherwise; `doing` says what failed,
  // `hint` is appended. The character the server points at is named when `statement_offset` >= 0:
  // the statement sent had that many characters of the program's own before the text the message is
  // about.
  [[noreturn]] void fail(PGconn* connection, const PGresult* result, const std::string& doing,
                         const char* hint = "", int statement_offset = 0) const;

  // The one-line text of a failed result or connection, as `fail` writes it after `doing: `.
  std::string reason_of(PGconn* connection, const PGresult* result, int statement_offset = 0) const;

 private:
  // What a connection's notice receiver needs; on the heap, so that it stays where it is when
  // the endpoint moves.
  struct NoticeSink {
    std::string description;
    std::vector<std::string> secrets;
    std::mutex mutex;
    std::string last_warning;  // a warning repeated row after row is written once
  };
  static void receive_notice(void* sink, const PGresult* notice);

  std::string connection_string_;
  std::string description_;
  std::vector<std::string> secrets_;
  std::shared_ptr<NoticeSink> notices_;
};

}  // namespace tarnwick_host
