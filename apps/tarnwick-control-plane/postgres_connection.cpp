#include "postgres_connection.hpp"

#include <string_view>

#include "input_error.hpp"
#include "registry_database.hpp"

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

}  // namespace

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
    throw InputError("--registry: not a PostgreSQL connection string libpq can read: " +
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
  return endpoint;
}

std::string PostgresEndpoint::scrub(std::string message) const {
  for (const std::string& secret : secrets_) {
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
  return message;
}

PgConnection PostgresEndpoint::connect() const {
  PgConnection connection(PQconnectdb(connection_string_.c_str()));
  if (!connection) throw RegistryUnavailable(description_ + ": cannot connect: out of memory");
  if (PQstatus(connection.get()) != CONNECTION_OK) {
    throw RegistryUnavailable(description_ +
                              ": cannot connect: " + scrub(PQerrorMessage(connection.get())));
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

void PostgresEndpoint::fail(PGconn* connection, const PGresult* result, const std::string& doing,
                            const char* hint) const {
  std::string reason = result && *PQresultErrorMessage(result) ? PQresultErrorMessage(result)
                                                               : PQerrorMessage(connection);
  std::string message = description_ + ": " + doing + ": " + scrub(reason) + hint;
  if (PQstatus(connection) == CONNECTION_BAD) throw RegistryUnavailable(message);
  throw InputError(message);
}

}  // namespace tarnwick_host
