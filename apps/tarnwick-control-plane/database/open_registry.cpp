#include "database/open_registry.hpp"

#include <algorithm>
#include <string>

#include "database/database_error.hpp"
#include "database/postgres_registry.hpp"
#include "database/sqlite_registry.hpp"

namespace tarnwick_host {

bool is_postgres_registry_url(std::string_view url) {
  return url.rfind("postgresql://", 0) == 0 || url.rfind("postgres://", 0) == 0;
}

std::unique_ptr<RegistryDatabase> open_registry_database(const RegistryOptions& options) {
  for (const auto* query : {&options.nodes_query, &options.agents_query}) {
    if (*query && query->value().find_first_not_of(" \t\r\n") == std::string::npos) {
      throw DatabaseError(
          std::string(query == &options.nodes_query ? "--nodes-query" : "--agents-query") +
          ": the query is empty");
    }
  }
  const std::string& url = options.url;
  if (url.rfind("sqlite:", 0) == 0) return make_sqlite_registry(url.substr(7), options);
  if (is_postgres_registry_url(url)) return make_postgres_registry(url, options);
  // Only the scheme is quoted: the rest may hold a password.
  std::size_t colon = url.find(':');
  std::string scheme =
      colon == std::string::npos ? "" : url.substr(0, std::min<std::size_t>(colon, 20));
  throw DatabaseError(
      "--registry: " +
      (scheme.empty() ? std::string("no scheme") : "unknown scheme \"" + scheme + "\"") +
      "; use sqlite:PATH or postgresql://...");
}

}  // namespace tarnwick_host
