#include "database/sqlite_registry.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <string_view>

#include "database/database_error.hpp"
#include "database/registry_import_rows.hpp"
#include "database/registry_records.hpp"
#include "database/registry_schema.hpp"
#include "tarnwick_platform/rfc3339.hpp"

namespace tarnwick_host {
namespace {

constexpr int kBusyTimeoutMilliseconds = 5000;
// The longest one statement may run; then it is interrupted (a query that joins without end).
constexpr std::chrono::seconds kStatementTimeLimit{60};
// How many virtual machine steps go between two looks at the clock.
constexpr int kStepsBetweenClockChecks = 1000;

// The default schema in SQLite's types; heartbeats are RFC 3339 text.
constexpr registry_schema::ColumnTypes kColumnTypes = {.order = "INTEGER",
                                                       .text = "TEXT",
                                                       .heartbeat = "TEXT",
                                                       .json = "TEXT",
                                                       .json_type_of = "json_type"};

// A read that SQLite could not make on a connection opened read-only because it had to write
// first: roll back the journal a writer left when it crashed, or set up the write-ahead log's
// index (the -shm file) beside a WAL database. read_fleet decides what to do instead.
struct NeedsToWrite {
  int code;  // SQLite's extended result code
  std::string message;
};

// What the file system says of a path: whether it exists, and its identity and state.
struct FileState {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  bool operator==(const FileState& other) const {
    return exists == other.exists && device == other.device && inode == other.inode &&
           size == other.size && modified.tv_sec == other.modified.tv_sec &&
           modified.tv_nsec == other.modified.tv_nsec;
  }
};

FileState file_state(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {};
  return {.exists = true,
          .device = info.st_dev,
          .inode = info.st_ino,
          .size = info.st_size,
          .modified = info.st_mtim};
}

// A write-ahead log holds changes once it has more than its 32-byte header.
constexpr off_t kWalHeaderBytes = 32;

bool wal_holds_changes(const std::string& path) {
  FileState wal = file_state(path + "-wal");
  return wal.exists && wal.size > kWalHeaderBytes;
}

std::string directory_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// `path` as the path of a file: URI (RFC 3986), for SQLite's URI parameters.
std::string file_uri(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (char c : path) {
    auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      uri += c;
    } else {
      uri += '%';
      uri += kHex[byte >> 4];
      uri += kHex[byte & 0xF];
    }
  }
  return uri;
}

struct ConnectionCloser {
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;

struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

class SqliteRegistry final : public RegistryDatabase {
 public:
  SqliteRegistry(std::string path, const RegistryOptions& options)
      : path_(std::move(path)),
        description_("SQLite registry " + path_),
        nodes_query_(options.nodes_query.value_or(registry_schema::kDefaultNodesQuery)),
        agents_query_(options.agents_query.value_or(registry_schema::kDefaultAgentsQuery)),
        max_bytes_(options.max_bytes) {}

  const std::string& description() const override { return description_; }

  RegistryRefresh read_fleet() override {
    std::optional<NeedsToWrite> needs;
    try {
      return read_on(open(SQLITE_OPEN_READONLY));
    } catch (const NeedsToWrite& e) {
      needs = e;
    }
    return read_without_writing_first(*needs);
  }

  void create_schema() override {
    Connection db = open(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    create_schema_in(db.get());
  }

  ImportCounts import_fleet(const ImportRecords& fleet) override {
    Connection db = open(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    create_schema_in(db.get());
    exec(db.get(), "BEGIN IMMEDIATE");
    exec(db.get(), "DELETE FROM tarnwick_nodes; DELETE FROM tarnwick_agents");
    Statement node = prepare(db.get(),
                             "INSERT INTO tarnwick_nodes (registry_order, node_id, lifecycle, "
                             "attributes) VALUES (?1, ?2, ?3, ?4)");
    Statement agent = prepare(db.get(),
                              "INSERT INTO tarnwick_agents (registry_order, node_id, "
                              "last_heartbeat, attributes) VALUES (?1, ?2, ?3, ?4)");
    ImportCounts counts = for_each_import_row(fleet, [&](const ImportRow& row) {
      sqlite3_stmt* insert = row.kind == RecordKind::node ? node.get() : agent.get();
      sqlite3_reset(insert);
      sqlite3_bind_int64(insert, 1, row.registry_order);
      bind_text(insert, 2, row.node_id);
      bind_optional(insert, 3, row.kind == RecordKind::node ? row.lifecycle : row.heartbeat_text);
      bind_optional(insert, 4, row.attributes);
      step_done(db.get(), insert);
    });
    exec(db.get(), "COMMIT");
    return counts;
  }

  bool record_heartbeat(const std::string& node_id, tarnwick_platform::Instant at) override {
    Connection db = open(SQLITE_OPEN_READWRITE);
    std::string text = tarnwick_platform::rfc3339::format(at);
    exec(db.get(), "BEGIN IMMEDIATE");
    Statement update =
        prepare(db.get(), "UPDATE tarnwick_agents SET last_heartbeat = ?2 WHERE node_id = ?1");
    bind_text(update.get(), 1, node_id);
    bind_text(update.get(), 2, text);
    step_done(db.get(), update.get());
    bool added = sqlite3_changes(db.get()) == 0;
    if (added) {
      Statement insert = prepare(db.get(),
                                 "INSERT INTO tarnwick_agents (registry_order, node_id, "
                                 "last_heartbeat) SELECT coalesce(max(registry_order), 0) + 1, "
                                 "?1, ?2 FROM tarnwick_agents");
      bind_text(insert.get(), 1, node_id);
      bind_text(insert.get(), 2, text);
      step_done(db.get(), insert.get());
    }
    exec(db.get(), "COMMIT");
    return added;
  }

 private:
  // Both lists in one transaction on `db`: they read one committed state of the file.
  RegistryRefresh read_on(Connection db) {
    // Each statement of a read runs under a time limit (read_list sets the deadline).
    sqlite3_progress_handler(db.get(), kStepsBetweenClockChecks, &past_deadline, &deadline_);
    exec(db.get(), "BEGIN");
    RegistryRecordsBuilder records(description_, buffer_, max_bytes_);
    read_list(db.get(), records, RecordKind::node, nodes_query_,
              registry_schema::query_label(nodes_query_, RecordKind::node));
    read_list(db.get(), records, RecordKind::agent, agents_query_,
              registry_schema::query_label(agents_query_, RecordKind::agent));
    exec(db.get(), "COMMIT");
    db.reset();
    return records.finish();
  }

  // A read that a read-only connection could not make (`needs` says why). Where the program may
  // write the file and its directory, it lets SQLite do what any reader would: opened for
  // writing, with writes refused, so that SQLite rolls back a crashed writer's journal or sets up
  // the write-ahead log's index. Where it may not, a WAL database whose log holds no changes is
  // the file alone: that is read as an unchanging file (no locks, no -shm), and checked not to
  // have changed meanwhile. Anything else is refused, saying which access is missing.
  RegistryRefresh read_without_writing_first(const NeedsToWrite& needs) {
    std::string directory = directory_of(path_);
    bool may_write = ::access(path_.c_str(), W_OK) == 0 && ::access(directory.c_str(), W_OK) == 0;
    // A second need to write, on the connection that was to meet the first, is a plain failure.
    auto read_or_fail = [&](Connection db) {
      try {
        return read_on(std::move(db));
      } catch (const NeedsToWrite& again) {
        throw DatabaseError(description_ + ": cannot read: " + again.message);
      }
    };
    if (may_write) {
      Connection db = open(SQLITE_OPEN_READWRITE);
      sqlite3_db_config(db.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
      exec(db.get(), "PRAGMA query_only = ON");
      return read_or_fail(std::move(db));
    }
    std::string access = "write access to " + path_ + " and to its directory " + directory;
    if (file_state(path_ + "-journal").exists || needs.code == SQLITE_READONLY_ROLLBACK) {
      throw DatabaseError(description_ + ": cannot read: " + needs.message + " (" + path_ +
                          "-journal, left by a writer that did not finish, must be rolled back " +
                          "first, which needs " + access + ")");
    }
    if (wal_holds_changes(path_)) {
      throw DatabaseError(description_ + ": cannot read: " + needs.message + " (" + path_ +
                          "-wal holds changes not yet in the file; reading them needs " + path_ +
                          "-shm, which a writer keeps while it has the file open and SQLite " +
                          "otherwise makes, which needs " + access + ")");
    }
    FileState before = file_state(path_);
    RegistryRefresh read =
        read_or_fail(open(SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, "immutable=1"));
    if (!(file_state(path_) == before) || wal_holds_changes(path_)) {
      throw DatabaseError(description_ + ": changed while it was read without locks (the program " +
                          "lacks " + access + "); the next read tries again");
    }
    return read;
  }

  // Throws NeedsToWrite when the last failure on `db` was SQLite's need to write before reading.
  static void throw_if_needs_to_write(sqlite3* db) {
    int code = sqlite3_extended_errcode(db);
    if ((code & 0xFF) == SQLITE_READONLY || (code & 0xFF) == SQLITE_CANTOPEN) {
      throw NeedsToWrite{code, printable_database_text(sqlite3_errmsg(db))};
    }
  }

  [[noreturn]] void fail(sqlite3* db, const std::string& doing) const {
    throw DatabaseError(description_ + ": " + doing + ": " + reason_of(db));
  }

  // SQLite's message, and for a wait or a statement that ran out of time, which limit ended it.
  static std::string reason_of(sqlite3* db) {
    std::string reason = printable_database_text(sqlite3_errmsg(db));
    switch (sqlite3_extended_errcode(db) & 0xFF) {
      case SQLITE_BUSY:
        reason += " (another connection held a lock on the file for " +
                  std::to_string(kBusyTimeoutMilliseconds / 1000) + " s, the busy timeout)";
        break;
      case SQLITE_INTERRUPT:
        reason += " (the statement ran for " + std::to_string(kStatementTimeLimit.count()) +
                  " s, its time limit)";
        break;
      default:
        break;
    }
    return reason;
  }

  // Interrupts the statement under way once the deadline has passed.
  static int past_deadline(void* deadline) {
    return std::chrono::steady_clock::now() >
           *static_cast<std::chrono::steady_clock::time_point*>(deadline);
  }

  // Opens the file; with `uri_parameters` (and SQLITE_OPEN_URI in `flags`), as a URI that has
  // them.
  Connection open(int flags, const char* uri_parameters = nullptr) const {
    sqlite3* raw = nullptr;
    std::string name = uri_parameters ? file_uri(path_) + "?" + uri_parameters : path_;
    int rc = sqlite3_open_v2(name.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    Connection db(raw);
    if (rc != SQLITE_OK) {
      std::string reason = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
      throw DatabaseError(description_ + ": cannot open: " + reason);
    }
    sqlite3_extended_result_codes(db.get(), 1);
    sqlite3_busy_timeout(db.get(), kBusyTimeoutMilliseconds);
    return db;
  }

  void exec(sqlite3* db, const char* sql) const {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(db, sql);
  }

  void create_schema_in(sqlite3* db) const {
    exec(db, "PRAGMA journal_mode = WAL");
    exec(db, registry_schema::create_tables_sql(kColumnTypes).c_str());
  }

  Statement prepare(sqlite3* db, std::string_view sql) const {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) !=
        SQLITE_OK) {
      fail(db, "cannot prepare a statement");
    }
    return Statement(raw);
  }

  static void bind_text(sqlite3_stmt* statement, int index, const std::string& text) {
    sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()),
                      SQLITE_TRANSIENT);
  }
  static void bind_optional(sqlite3_stmt* statement, int index,
                            const std::optional<std::string>& text) {
    if (text) {
      bind_text(statement, index, *text);
    } else {
      sqlite3_bind_null(statement, index);
    }
  }
  void step_done(sqlite3* db, sqlite3_stmt* statement) const {
    if (sqlite3_step(statement) != SQLITE_DONE) fail(db, "cannot write");
  }

  void read_list(sqlite3* db, RegistryRecordsBuilder& records, RecordKind kind,
                 const std::string& sql, const char* option) const {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    deadline_ = std::chrono::steady_clock::now() + kStatementTimeLimit;
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, &tail) !=
        SQLITE_OK) {
      throw_if_needs_to_write(db);
      // The hint only where the tables are missing, not for a locked or damaged file.
      std::string_view message = sqlite3_errmsg(db);
      bool missing_table = message.rfind("no such table", 0) == 0;
      throw DatabaseError(description_ + ": " + option + " cannot run: " + reason_of(db) +
                          (missing_table && registry_schema::is_default_query(sql)
                               ? registry_schema::kInitHint
                               : ""));
    }
    Statement statement(raw);
    if (!raw) throw DatabaseError(description_ + ": " + option + " holds no statement");
    // What follows the statement may be white space, semicolons and comments only: SQLite makes
    // no statement of those.
    for (const char* rest = tail; *rest;) {
      sqlite3_stmt* next = nullptr;
      const char* after = nullptr;
      int rc = sqlite3_prepare_v2(db, rest, -1, &next, &after);
      Statement more(next);
      if (rc != SQLITE_OK || next || after == rest) {
        throw DatabaseError(description_ + ": " + option + " must be one statement");
      }
      rest = after;
    }
    if (!sqlite3_stmt_readonly(raw)) {
      throw DatabaseError(description_ + ": " + option + " must only read (a SELECT)");
    }

    // Which result column feeds which field; node_id is required.
    std::vector<std::pair<int, Field>> columns;
    bool has_node_id = false;
    for (int i = 0; i < sqlite3_column_count(raw); ++i) {
      if (std::optional<Field> field = field_of_column(sqlite3_column_name(raw, i), kind)) {
        columns.emplace_back(i, *field);
        has_node_id = has_node_id || *field == Field::node_id;
      }
    }
    if (!has_node_id) {
      throw DatabaseError(description_ + ": " + option + " returns no column named node_id");
    }

    records.begin_list(kind);
    for (;;) {
      int rc = sqlite3_step(raw);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) {
        throw_if_needs_to_write(db);
        fail(db, std::string(option) + " failed");
      }
      records.begin_record();
      for (auto [index, field] : columns) {
        switch (sqlite3_column_type(raw, index)) {
          case SQLITE_NULL:
            records.null_field(field);
            break;
          case SQLITE_INTEGER:
            records.integer_field(field, sqlite3_column_int64(raw, index));
            break;
          case SQLITE_FLOAT:
            records.real_field(field, sqlite3_column_double(raw, index));
            break;
          case SQLITE_TEXT: {
            auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, index));
            records.text_field(
                field,
                std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(raw, index))));
            break;
          }
          default:
            records.fail_row(field, "is a blob, not text");
        }
      }
      records.end_record();
    }
  }

  std::string path_;
  std::string description_;
  std::string nodes_query_;
  std::string agents_query_;
  std::uint64_t max_bytes_;
  RecordsBuffer buffer_;
  // When the read's statement under way is interrupted; the progress handler of the read's
  // connection reads it.
  mutable std::chrono::steady_clock::time_point deadline_;
};

}  // namespace

std::unique_ptr<RegistryDatabase> make_sqlite_registry(const std::string& path,
                                                       const RegistryOptions& options) {
  if (path.empty()) throw DatabaseError("--registry: sqlite: needs a path, e.g. sqlite:fleet.db");
  return std::make_unique<SqliteRegistry>(path, options);
}

}  // namespace tarnwick_host
