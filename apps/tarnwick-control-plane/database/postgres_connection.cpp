#include "database/postgres_connection.hpp"

#include <cstdlib>
#include <string_view>

#include "database/database_error.hpp"
#include "database/registry_database.hpp"
#include "tarnwick_platform/detail/stderr_line.hpp"
#include "tarnwick_platform/one_line.hpp"

namespace tarnwick_host {
namespace {

// The password of a URI as written, "pass" in postgresql://user:pass@host/db.
std::string uri_password(std::string_view text) {
  std::size_t scheme = text.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = text.substr(scheme + 3);
  std::size_t at = rest.find('@');
  std::size_t slash = rest.find_first_of("/?");
  if (at == std::string_view::npos || (slash != std::string_view::npos && slash < at)) return {};
  std::string_view userinfo = rest.substr(0, at);
  std::size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) return {};
  return std::string(userinfo.substr(colon + 1));
}

// `message` with every secret in it replaced by ***, on one line, without trailing blanks.
std::string scrubbed(std::string message, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    for (std::size_t at = message.find(secret); at != std::string::npos;
         at = message.find(secret, at)) {
      message.replace(at, secret.size(), "***");
    }
  }
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) {
    message.pop_back();
  }
  for (char& c : message) {
    if (c == '\n' || c == '\t') c = ' ';
  }
  return printable_database_text(message);
}

// A field of a server message, "" when it has none.
std::string_view field_of(const PGresult* result, int code) {
  const char* value = result ? PQresultErrorField(result, code) : nullptr;
  return value ? value : "";
}

// Whether the failure ended the session. libpq marks the connection bad only once it has read
// the end of the stream, which may come after the server's last message: a backend ended by
// pg_terminate_backend in the middle of a COPY sends its FATAL error, the COPY's result carries
// it, and the connection still reads CONNECTION_OK. A FATAL or PANIC error always ends the session,
// as do the classes "connection exception" (08) and "operator intervention" 57P01-57P05 (admin or
// crash shutdown, cannot connect now, database dropped, idle session timeout).
bool session_ended(PGconn* connection, const PGresult* result) {
  if (PQstatus(connection) == CONNECTION_BAD) return true;
  std::string_view severity = field_of(result, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (severity == "FATAL" || severity == "PANIC") return true;
  std::string_view state = field_of(result, PG_DIAG_SQLSTATE);
  if (state.size() != 5) return false;
  return state.substr(0, 2) == "08" ||
         (state.substr(0, 4) == "57P0" && state[4] >= '1' && state[4] <= '5');
}

}  // namespace

std::string sqlstate_of(const PGresult* result) {
  return std::string(field_of(result, PG_DIAG_SQLSTATE));
}

PostgresEndpoint PostgresEndpoint::parse(const std::string& connection_string) {
  PostgresEndpoint endpoint;
  endpoint.connection_string_ = connection_string;
  if (std::string written = uri_password(connection_string); !written.empty()) {
    endpoint.secrets_.push_back(written);
  }
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(connection_string.c_str(), &error);
  if (!options) {
    std::string reason = error ? error : "out of memory";
    PQfreemem(error);
    throw DatabaseError("--registry: not a PostgreSQL connection string libpq can read: " +
                        endpoint.scrub(reason));
  }
  std::string database;
  std::string host;
  std::string port;
  std::string user;
  for (PQconninfoOption* option = options; option->keyword; ++option) {
    if (!option->val) continue;
    std::string_view keyword = option->keyword;
    if (keyword == "password" && *option->val) endpoint.secrets_.emplace_back(option->val);
    if (keyword == "dbname") database = option->val;
    if (keyword == "host") host = option->val;
    if (keyword == "hostaddr" && host.empty()) host = option->val;
    if (keyword == "port") port = option->val;
    if (keyword == "user") user = option->val;
  }
  PQconninfoFree(options);
  std::string parts;
  auto add = [&](const char* name, const std::string& value) {
    if (value.empty()) return;
    parts += parts.empty() ? "" : ", ";
    parts += std::string(name) + " " + endpoint.scrub(value);
  };
  add("database", database);
  add("host", host);
  add("port", port);
  add("user", user);
  endpoint.description_ = "PostgreSQL registry" + (parts.empty() ? "" : " (" + parts + ")");
  endpoint.notices_ = std::make_shared<NoticeSink>();
  endpoint.notices_->description = endpoint.description_;
  endpoint.notices_->secrets = endpoint.secrets_;
  return endpoint;
}

std::string PostgresEndpoint::scrub(std::string message) const {
  return scrubbed(std::move(message), secrets_);
}

void PostgresEndpoint::receive_notice(void* sink_pointer, const PGresult* notice) {
  auto* sink = static_cast<NoticeSink*>(sink_pointer);
  // NOTICE and milder say nothing an operator acts on ("already exists, skipping"); only what
  // the server marks as a warning is passed on.
  if (field_of(notice, PG_DIAG_SEVERITY_NONLOCALIZED) != "WARNING") return;
  std::string message =
      scrubbed(std::string(field_of(notice, PG_DIAG_MESSAGE_PRIMARY)), sink->secrets);
  std::string detail =
      scrubbed(std::string(field_of(notice, PG_DIAG_MESSAGE_DETAIL)), sink->secrets);
  if (!detail.empty()) message += " (" + detail + ")";
  {
    std::lock_guard<std::mutex> lock(sink->mutex);
    if (message == sink->last_warning) return;
    sink->last_warning = message;
  }
  std::string line = "tarnwick-control-plane: warning: ";
  tarnwick_platform::append_escaped(
      line,
      tarnwick_platform::cut_quoted(sink->description + ": the server warns: " + message, 8192));
  line += '\n';
  tarnwick_platform::detail::write_to_stderr(line);
}

PgConnection PostgresEndpoint::connect() const { return connect({}); }

PgConnection PostgresEndpoint::connect(
    const std::vector<std::pair<std::string, std::string>>& overrides) const {
  // The connection string first (expanded), so that what follows it wins.
  std::vector<const char*> keywords = {"dbname"};
  std::vector<const char*> values = {connection_string_.c_str()};
  for (const auto& [keyword, value] : overrides) {
    keywords.push_back(keyword.c_str());
    values.push_back(value.c_str());
  }
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  PgConnection connection(PQconnectdbParams(keywords.data(), values.data(), 1));
  if (!connection) throw RegistryUnavailable(description_ + ": cannot connect: out of memory");
  if (PQstatus(connection.get()) != CONNECTION_OK) {
    throw RegistryUnavailable(description_ +
                              ": cannot connect: " + scrub(PQerrorMessage(connection.get())));
  }
  if (notices_) {
    PQsetNoticeReceiver(connection.get(), &PostgresEndpoint::receive_notice, notices_.get());
  }
  exec(connection.get(),
       "SET TimeZone = 'UTC'; SET DateStyle = 'ISO, YMD'; SET client_encoding = 'UTF8'");
  return connection;
}

void PostgresEndpoint::exec(PGconn* connection, const char* sql) const {
  PgResult result(PQexec(connection, sql));
  ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    fail(connection, result.get(), sql);
  }
}

std::string PostgresEndpoint::reason_of(PGconn* connection, const PGresult* result,
                                        int statement_offset) const {
  std::string_view primary = field_of(result, PG_DIAG_MESSAGE_PRIMARY);
  if (primary.empty()) {
    // No message from the server (a lost connection, a failure inside libpq): libpq's own text.
    std::string reason = result && *PQresultErrorMessage(result) ? PQresultErrorMessage(result)
                                                                 : PQerrorMessage(connection);
    return scrub(reason);
  }
  std::string reason(primary);
  if (std::string_view detail = field_of(result, PG_DIAG_MESSAGE_DETAIL); !detail.empty()) {
    reason += "; ";
    reason += detail;
  }
  if (std::string_view hint = field_of(result, PG_DIAG_MESSAGE_HINT); !hint.empty()) {
    reason += "; hint: ";
    reason += hint;
  }
  std::string_view position = field_of(result, PG_DIAG_STATEMENT_POSITION);
  if (statement_offset >= 0 && !position.empty()) {
    long at = std::strtol(std::string(position).c_str(), nullptr, 10) - statement_offset;
    if (at > 0) reason += " (at character " + std::to_string(at) + ")";
  }
  return scrub(reason);
}

void PostgresEndpoint::fail(PGconn* connection, const PGresult* result, const std::string& doing,
                            const char* hint, int statement_offset) const {
  std::string message =
      description_ + ": " + doing + ": " + reason_of(connection, result, statement_offset) + hint;
  if (session_ended(connection, result)) throw RegistryUnavailable(message);
  throw DatabaseError(message);
}

}  // namespace tarnwick_host
