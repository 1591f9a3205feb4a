#include "database/postgres_registry.hpp"

#include <cctype>
#include <string_view>
#include <utility>
#include <vector>

#include "database/database_error.hpp"
#include "database/postgres_connection.hpp"
#include "database/registry_import_rows.hpp"
#include "database/registry_records.hpp"
#include "database/registry_schema.hpp"
#include "tarnwick_platform/rfc3339.hpp"

namespace tarnwick_host {
namespace {

constexpr Oid kTimestamptzOid = 1184;

// The default schema in PostgreSQL's types.
constexpr registry_schema::ColumnTypes kColumnTypes = {.order = "bigint",
                                                       .text = "text",
                                                       .heartbeat = "timestamptz",
                                                       .json = "jsonb",
                                                       .json_type_of = "jsonb_typeof"};

// One field of a COPY text-format row.
void append_copy_field(std::string& row, const std::optional<std::string>& value) {
  if (!value) {
    row += "\\N";
    return;
  }
  for (char c : *value) {
    switch (c) {
      case '\\':
        row += "\\\\";
        break;
      case '\n':
        row += "\\n";
        break;
      case '\r':
        row += "\\r";
        break;
      case '\t':
        row += "\\t";
        break;
      default:
        row += c;
    }
  }
}

// Decodes one field of COPY's text format: backslash escapes of control characters, of the
// backslash itself, and octal or hexadecimal bytes.
void unescape_copy_text(std::string_view text, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '\\' || i + 1 == text.size()) {
      out += c;
      continue;
    }
    char next = text[++i];
    switch (next) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      case 'x': {
        int value = 0;
        std::size_t digits = 0;
        while (digits < 2 && i + 1 < text.size() &&
               std::isxdigit(static_cast<unsigned char>(text[i + 1]))) {
          char h = text[++i];
          value = value * 16 +
                  (std::isdigit(static_cast<unsigned char>(h)) ? h - '0' : (h | 0x20) - 'a' + 10);
          ++digits;
        }
        if (digits == 0) {
          out += 'x';
        } else {
          out += static_cast<char>(value);
        }
        break;
      }
      default:
        if (next >= '0' && next <= '7') {
          int value = next - '0';
          for (int k = 0; k < 2 && i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '7';
               ++k) {
            value = value * 8 + (text[++i] - '0');
          }
          out += static_cast<char>(value);
        } else {
          out += next;  // the backslash itself, or any other character taken as it is
        }
    }
  }
}

// How far `sql` runs before what may only end it: trailing white space, semicolons and comments
// (`-- ...` to the end of a line, `/* ... */`, nested as the server nests them). Quoted text is
// followed as the server reads it: 'standard' and E'escaped' strings, "identifiers" and
// $tag$dollar-quoted$tag$ bodies, so a semicolon or a dash inside one ends nothing. The query is
// then wrapped in COPY ( ... ), where a trailing semicolon or an unended comment would not do.
std::size_t end_of_statement(std::string_view sql) {
  auto is_word = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
  };
  std::size_t end = 0;  // just past the last character that belongs to the statement
  std::size_t i = 0;
  while (i < sql.size()) {
    char c = sql[i];
    if (std::isspace(static_cast<unsigned char>(c)) || c == ';') {
      ++i;
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      std::size_t line_end = sql.find('\n', i);
      i = line_end == std::string_view::npos ? sql.size() : line_end + 1;
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      std::size_t depth = 0;
      do {
        if (sql.compare(i, 2, "/*") == 0) {
          ++depth;
          i += 2;
        } else if (sql.compare(i, 2, "*/") == 0) {
          --depth;
          i += 2;
        } else {
          ++i;
        }
      } while (depth > 0 && i < sql.size());
      if (depth > 0) return sql.size();  // unended: the server says what is wrong
    } else if (c == '\'' || c == '"') {
      // E'...' (the E just before it) takes backslash escapes; the others double the quote.
      bool escapes = c == '\'' && i > 0 && (sql[i - 1] == 'E' || sql[i - 1] == 'e') &&
                     (i == 1 || !is_word(sql[i - 2]));
      for (++i; i < sql.size(); ++i) {
        if (escapes && sql[i] == '\\') {
          ++i;
        } else if (sql[i] == c) {
          if (i + 1 < sql.size() && sql[i + 1] == c) {
            ++i;
          } else {
            break;
          }
        }
      }
      if (i >= sql.size()) return sql.size();
      end = ++i;
    } else if (c == '$' && (i == 0 || !is_word(sql[i - 1])) && i + 1 < sql.size() &&
               !std::isdigit(static_cast<unsigned char>(sql[i + 1]))) {
      std::size_t tag_end = i + 1;
      while (tag_end < sql.size() && is_word(sql[tag_end]) && sql[tag_end] != '$') ++tag_end;
      if (tag_end < sql.size() && sql[tag_end] == '$') {
        std::string_view tag = sql.substr(i, tag_end - i + 1);
        std::size_t close = sql.find(tag, tag_end + 1);
        if (close == std::string_view::npos) return sql.size();
        end = i = close + tag.size();
      } else {
        end = ++i;
      }
    } else {
      end = ++i;
    }
  }
  return end;
}

// The statements that end a read, in one round trip. The transaction is rolled back, not
// committed: it was read-only, and whatever a query managed all the same (a large object, a
// notification, a setting made with set_config) goes with it. Session advisory locks survive a
// rollback, so those the queries took are let go; the program's own leader lock lives on another
// connection.
constexpr const char* kEndRead = "ROLLBACK; SELECT pg_advisory_unlock_all()";

// The time limits of a session whose settings name none: no statement runs for longer, and a lock
// held by another session is waited for at most this long, so that a sync cannot hang on a table
// that is locked. A value set in the connection URI (options=-c lock_timeout=2s), PGOPTIONS, for
// the role or the database (ALTER ROLE ... SET), or in postgresql.conf is kept.
constexpr const char* kDefaultStatementTimeout = "60s";
constexpr const char* kDefaultLockTimeout = "10s";
constexpr const char* kSetDefaultLimits =
    "SELECT set_config(name, CASE name WHEN 'statement_timeout' THEN $1 ELSE $2 END, false) "
    "FROM pg_settings WHERE name IN ('statement_timeout', 'lock_timeout') AND source = 'default'";

// SQLSTATEs that messages explain further.
constexpr std::string_view kUndefinedTable = "42P01";
constexpr std::string_view kLockNotAvailable = "55P03";
constexpr std::string_view kQueryCanceled = "57014";

class PostgresRegistry final : public RegistryDatabase {
 public:
  PostgresRegistry(PostgresEndpoint endpoint, const RegistryOptions& options)
      : endpoint_(std::move(endpoint)),
        nodes_query_(options.nodes_query.value_or(registry_schema::kDefaultNodesQuery)),
        agents_query_(options.agents_query.value_or(registry_schema::kDefaultAgentsQuery)),
        max_bytes_(options.max_bytes) {}

  const std::string& description() const override { return endpoint_.description(); }

  RegistryRefresh read_fleet() override {
    // Whatever fails, the connection goes: the next sync starts from a fresh one. A kept
    // connection may have died since the last sync (the server restarted, ended the session for
    // idling, or an administrator ended it), which shows only once it is used: then the read is
    // tried once more on a fresh connection, and only that one's failure is reported.
    PgConnection kept = std::move(connection_);
    if (kept && PQstatus(kept.get()) == CONNECTION_OK) {
      try {
        return read_on(std::move(kept));
      } catch (const RegistryUnavailable&) {
        // fall through to a fresh connection
      }
    }
    return read_on(connect());
  }

  void create_schema() override {
    PgConnection connection = connect();
    endpoint_.exec(connection.get(), registry_schema::create_tables_sql(kColumnTypes).c_str());
  }

  ImportCounts import_fleet(const ImportRecords& fleet) override {
    PgConnection connection = connect(Limits::lock_waits_only);
    PGconn* db = connection.get();
    endpoint_.exec(db, "BEGIN");
    endpoint_.exec(db, registry_schema::create_tables_sql(kColumnTypes).c_str());
    endpoint_.exec(db, "DELETE FROM tarnwick_nodes; DELETE FROM tarnwick_agents");

    // Nodes and agents go in two COPY streams; the rows are gathered first, per list.
    std::string nodes;
    std::string agents;
    ImportCounts counts = for_each_import_row(fleet, [&](const ImportRow& row) {
      std::string& out = row.kind == RecordKind::node ? nodes : agents;
      out += std::to_string(row.registry_order);
      out += '\t';
      append_copy_field(out, row.node_id);
      out += '\t';
      if (row.kind == RecordKind::node) {
        append_copy_field(out, row.lifecycle);
      } else {
        // The instant itself, in UTC to the microsecond: the server's own rounding of longer
        // fractions would move a heartbeat that the fleet file's reader truncates.
        append_copy_field(
            out, row.heartbeat ? std::optional(tarnwick_platform::rfc3339::format(*row.heartbeat))
                               : std::nullopt);
      }
      out += '\t';
      append_copy_field(out, row.attributes);
      out += '\n';
    });
    copy_in(db, "COPY tarnwick_nodes (registry_order, node_id, lifecycle, attributes) FROM STDIN",
            nodes);
    copy_in(db,
            "COPY tarnwick_agents (registry_order, node_id, last_heartbeat, attributes) FROM "
            "STDIN",
            agents);
    endpoint_.exec(db, "COMMIT");
    return counts;
  }

  bool record_heartbeat(const std::string& node_id, tarnwick_platform::Instant at) override {
    PgConnection connection = connect();
    PGconn* db = connection.get();
    std::string text = tarnwick_platform::rfc3339::format(at);
    const char* values[] = {node_id.c_str(), text.c_str()};
    if (update_heartbeat(db, values) > 0) return false;
    // No agent yet: add one at the end, under a lock so that two new agents cannot take the
    // same place in the registry order (plain updates above never wait for it).
    endpoint_.exec(db, "BEGIN");
    endpoint_.exec(db, "LOCK TABLE tarnwick_agents IN SHARE ROW EXCLUSIVE MODE");
    bool added = update_heartbeat(db, values) == 0;
    if (added) {
      PgResult result(PQexecParams(
          db,
          "INSERT INTO tarnwick_agents (registry_order, node_id, last_heartbeat) SELECT "
          "coalesce(max(registry_order), 0) + 1, $1, $2::timestamptz FROM tarnwick_agents",
          2, nullptr, values, nullptr, nullptr, 0));
      if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
        endpoint_.fail(db, result.get(), "cannot add the agent");
      }
    }
    endpoint_.exec(db, "COMMIT");
    return added;
  }

 private:
  // A connection with the session's time limits in place. An import, whose COPY of a large fleet
  // runs as long as its rows take to send, is bounded in its waits for locks only.
  enum class Limits { all, lock_waits_only };
  PgConnection connect(Limits limits = Limits::all) const {
    PgConnection connection = endpoint_.connect();
    const char* values[] = {limits == Limits::all ? kDefaultStatementTimeout : "0",
                            kDefaultLockTimeout};
    PgResult result(
        PQexecParams(connection.get(), kSetDefaultLimits, 2, nullptr, values, nullptr, nullptr, 0));
    if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
      endpoint_.fail(connection.get(), result.get(), "cannot set the session's time limits");
    }
    return connection;
  }

  // Both lists in one read-only transaction on `connection`, which is kept when all went well.
  RegistryRefresh read_on(PgConnection connection) {
    endpoint_.exec(connection.get(), "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
    RegistryRecordsBuilder records(description(), buffer_, max_bytes_);
    read_list(connection.get(), records, RecordKind::node, nodes_query_,
              registry_schema::query_label(nodes_query_, RecordKind::node));
    read_list(connection.get(), records, RecordKind::agent, agents_query_,
              registry_schema::query_label(agents_query_, RecordKind::agent));
    endpoint_.exec(connection.get(), kEndRead);
    connection_ = std::move(connection);
    return records.finish();
  }

  // What a failed statement's message adds: where the tables are missing, how to make them;
  // where a wait or the statement ran out of time, which limit ended it.
  static const char* explanation(const PGresult* result, bool default_query) {
    std::string state = sqlstate_of(result);
    if (state == kUndefinedTable && default_query) return registry_schema::kInitHint;
    if (state == kLockNotAvailable) {
      return " (another session holds a lock on what the query reads; lock_timeout ended the "
             "wait)";
    }
    if (state == kQueryCanceled) return " (statement_timeout or a cancel request ended it)";
    return "";
  }

  long update_heartbeat(PGconn* db, const char* const values[2]) const {
    PgResult result(PQexecParams(
        db, "UPDATE tarnwick_agents SET last_heartbeat = $2::timestamptz WHERE node_id = $1", 2,
        nullptr, values, nullptr, nullptr, 0));
    if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
      endpoint_.fail(db, result.get(), "cannot record the heartbeat",
                     explanation(result.get(), false));
    }
    return std::strtol(PQcmdTuples(result.get()), nullptr, 10);
  }

  void copy_in(PGconn* db, const char* sql, const std::string& rows) const {
    PgResult start(PQexec(db, sql));
    if (PQresultStatus(start.get()) != PGRES_COPY_IN) endpoint_.fail(db, start.get(), sql);
    constexpr std::size_t kChunk = 1 << 20;
    for (std::size_t at = 0; at < rows.size(); at += kChunk) {
      std::size_t size = std::min(kChunk, rows.size() - at);
      if (PQputCopyData(db, rows.data() + at, static_cast<int>(size)) != 1) {
        endpoint_.fail(db, nullptr, sql);
      }
    }
    if (PQputCopyEnd(db, nullptr) != 1) endpoint_.fail(db, nullptr, sql);
    PgResult end(PQgetResult(db));
    if (PQresultStatus(end.get()) != PGRES_COMMAND_OK) endpoint_.fail(db, end.get(), sql);
    while (PGresult* rest = PQgetResult(db)) PQclear(rest);
  }

  // Reads one query's rows into `records`. The query is first prepared on its own (the extended
  // protocol takes exactly one statement) and described, for its column names and types; then
  // its rows stream in as COPY text, one buffer per row, with no result object per row.
  void read_list(PGconn* db, RegistryRecordsBuilder& records, RecordKind kind,
                 const std::string& sql, const char* option) const {
    std::string statement = sql.substr(0, end_of_statement(sql));
    bool default_query = registry_schema::is_default_query(sql);
    PgResult prepared(PQprepare(db, "", statement.c_str(), 0, nullptr));
    if (PQresultStatus(prepared.get()) != PGRES_COMMAND_OK) {
      endpoint_.fail(db, prepared.get(), std::string(option) + " cannot run",
                     explanation(prepared.get(), default_query));
    }
    PgResult described(PQdescribePrepared(db, ""));
    if (PQresultStatus(described.get()) != PGRES_COMMAND_OK) {
      endpoint_.fail(db, described.get(), std::string(option) + " cannot run",
                     explanation(described.get(), default_query));
    }
    if (PQnfields(described.get()) == 0) {
      throw DatabaseError(description() + ": " + option + " returns no rows (it must be a SELECT)");
    }
    // For each result column: the field it feeds (or none) and whether it is a timestamptz.
    std::vector<int> role(static_cast<std::size_t>(PQnfields(described.get())), -1);
    std::vector<bool> timestamptz(role.size(), false);
    describe(described.get(), kind, option, role, timestamptz);

    // The statement was checked above to be one query on its own, its tail cut off; the line
    // breaks keep the positions of the server's messages on the query's own lines.
    static constexpr std::string_view kCopyStart = "COPY (\n";
    std::string copy = std::string(kCopyStart) + statement + "\n) TO STDOUT";
    PgResult started(PQexecParams(db, copy.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0));
    if (PQresultStatus(started.get()) != PGRES_COPY_OUT) {
      endpoint_.fail(db, started.get(), std::string(option) + " failed",
                     explanation(started.get(), default_query),
                     static_cast<int>(kCopyStart.size()));
    }
    records.begin_list(kind);
    std::string unescaped;
    for (;;) {
      char* raw = nullptr;
      int size = PQgetCopyData(db, &raw, 0);
      if (size == -1) break;
      if (size < 0) endpoint_.fail(db, nullptr, std::string(option) + " failed");
      std::unique_ptr<char, decltype(&PQfreemem)> row(raw, &PQfreemem);
      std::string_view line(raw, static_cast<std::size_t>(size));
      if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
      records.begin_record();
      std::size_t column = 0;
      for (std::size_t at = 0; column < role.size(); ++column) {
        std::size_t tab = line.find('\t', at);
        std::string_view value = line.substr(at, tab == std::string_view::npos ? tab : tab - at);
        at = tab == std::string_view::npos ? line.size() : tab + 1;
        if (role[column] < 0) continue;
        Field field = static_cast<Field>(role[column]);
        if (value == "\\N") {
          records.null_field(field);
          continue;
        }
        if (value.find('\\') != std::string_view::npos) {
          unescape_copy_text(value, unescaped);
          value = unescaped;
        }
        if (timestamptz[column]) {
          records.text_field(field, rfc3339_from_timestamptz(value));
        } else {
          records.text_field(field, value);
        }
      }
      records.end_record();
    }
    PgResult finished(PQgetResult(db));
    if (PQresultStatus(finished.get()) != PGRES_COMMAND_OK) {
      endpoint_.fail(db, finished.get(), std::string(option) + " failed",
                     explanation(finished.get(), false), static_cast<int>(kCopyStart.size()));
    }
    while (PGresult* rest = PQgetResult(db)) PQclear(rest);
  }

  void describe(const PGresult* result, RecordKind kind, const char* option, std::vector<int>& role,
                std::vector<bool>& timestamptz) const {
    bool has_node_id = false;
    for (int i = 0; i < PQnfields(result); ++i) {
      if (std::optional<Field> field = field_of_column(PQfname(result, i), kind)) {
        role[static_cast<std::size_t>(i)] = static_cast<int>(*field);
        timestamptz[static_cast<std::size_t>(i)] = PQftype(result, i) == kTimestamptzOid;
        has_node_id = has_node_id || *field == Field::node_id;
      }
    }
    if (!has_node_id) {
      throw DatabaseError(description() + ": " + option + " returns no column named node_id");
    }
  }

  PostgresEndpoint endpoint_;
  std::string nodes_query_;
  std::string agents_query_;
  std::uint64_t max_bytes_;
  PgConnection connection_;  // kept between syncs while it works
  RecordsBuffer buffer_;
};

}  // namespace

std::string rfc3339_from_timestamptz(std::string_view text) {
  std::string out(text);
  // "2026-12-31 04:24:37[.fraction]+00" in a UTC session; an hour-only offset of any other zone
  // gets its minutes. Years beyond 9999, BC dates and infinity stay as they are (no heartbeat).
  std::size_t sign = out.size() >= 3 ? out.size() - 3 : 0;
  if (out.size() >= 22 && out[10] == ' ' && sign >= 19 && (out[sign] == '+' || out[sign] == '-')) {
    if (out.compare(sign, 3, "+00") == 0) {
      out.replace(sign, 3, "Z");
    } else {
      out += ":00";
    }
  }
  return out;
}

std::unique_ptr<RegistryDatabase> make_postgres_registry(const std::string& connection_string,
                                                         const RegistryOptions& options) {
  return std::make_unique<PostgresRegistry>(PostgresEndpoint::parse(connection_string), options);
}

}  // namespace tarnwick_host
