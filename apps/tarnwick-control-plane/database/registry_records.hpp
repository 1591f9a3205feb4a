// Turns the rows of a database registry into the registry's records, one refresh at a time.
//
// A database source reads two result sets (nodes, then agents) and feeds their rows here, column
// by column; each list's text is parsed once (the nodes' while the agents are still being read),
// and `install_refresh` swaps both into the registry whole. Rows become records as a fleet file
// holds them:
//
//   node_id         required, not null; text (other kinds as their text form)
//   lifecycle       optional; null leaves the key out
//   last_heartbeat  optional; text is handed on as JSON text, so the registry's RFC 3339 reader
//                   sees exactly what the database holds; a number stays a number
//   attributes      optional; a JSON object whose members become further keys of the record;
//                   a member named like a column of the record's kind (node_id and lifecycle
//                   for nodes, node_id and last_heartbeat for agents) is ignored, so the columns
//                   alone decide, also where the query returns no such column
//
//   tarnwick_host::RegistryRecordsBuilder records("sqlite:fleet.db", buffer_);
//   records.begin_list(RecordKind::node);
//   records.begin_record();
//   records.text_field(Field::node_id, "fra-01");
//   records.attributes("{\"rack\": 4}");
//   records.end_record();
//   records.begin_list(RecordKind::agent);
//   ...
//   tarnwick_host::install_refresh(registry, records.finish());
//
// The builder never splices unchecked text into the document: every text value is escaped, and
// an attributes value must be exactly one bracketed object (strings followed as a JSON reader
// follows them) before its members are copied, so no row can add a record, end a list or change
// another row; the one parse of the whole document then checks the members' syntax, and a
// failure there is traced back to the row it came from. A bad row throws
// DatabaseError naming the source, the place as a JSON pointer (/nodes/3) and the column; values
// are never quoted, since a registry may hold anything.
//
// Thread-safety: one builder per thread; it is used for one refresh and then dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "simdjson.h"
#include "tarnwick_platform/detail/huge_page_allocator.hpp"
#include "tarnwick_platform/json_document.hpp"
#include "tarnwick_platform/registry.hpp"

namespace tarnwick_host {

enum class RecordKind { node, agent };

// The columns a registry query may return, by name; other columns are ignored.
enum class Field { node_id, lifecycle, last_heartbeat, attributes };

// The column name of `field` ("node_id", ...).
std::string_view field_name(Field field);

// The field that a result column named `name` feeds in records of `kind`, or nullopt when the
// column is ignored: "lifecycle" is read for nodes only, "last_heartbeat" for agents only.
std::optional<Field> field_of_column(std::string_view name, RecordKind kind);

// The text of a refresh runs to hundreds of megabytes for a large fleet: on transparent huge pages
// it costs a page fault per 2 MiB instead of one per 4 KiB as it grows.
using RecordsText = std::basic_string<char, std::char_traits<char>,
                                      tarnwick_platform::detail::HugePageAllocator<char>>;

// The builder's working memory, kept by a source from one refresh to the next so that a steady
// run of syncs reuses it instead of asking the system for fresh pages every time.
struct RecordsBuffer {
  RecordsText text[2];                 // the node list's JSON array, the agent list's
  std::vector<std::size_t> starts[2];  // where each record begins in its list's text
};

// One refresh from a database: both lists parsed, ready for TrustRegistry::replace.
struct RegistryRefresh {
  tarnwick_platform::JsonDocument nodes;   // a JSON array of node records
  tarnwick_platform::JsonDocument agents;  // a JSON array of agent records
  std::size_t node_count = 0;
  std::size_t agent_count = 0;
};

// Swaps both lists of `registry` for the refresh's, in one swap.
void install_refresh(tarnwick_platform::registry::TrustRegistry& registry, RegistryRefresh refresh);

class RegistryRecordsBuilder {
 public:
  // `source` names the registry in messages (never with a password). `buffer` is cleared and
  // used for this refresh; it must outlive the builder.
  // A refresh whose text grows beyond `max_bytes` throws DatabaseError naming --max-fleet-bytes.
  RegistryRecordsBuilder(std::string source, RecordsBuffer& buffer,
                         std::uint64_t max_bytes = std::uint64_t{4} << 30);

  // Starts the node list (first) or the agent list (second, after all nodes).
  void begin_list(RecordKind kind);

  void begin_record();
  // A text value. node_id, lifecycle and last_heartbeat become JSON text; attributes is checked
  // to be one JSON object. Text that is not UTF-8 is a bad row.
  void text_field(Field field, std::string_view text);
  // A number read from the database as one; for node_id and lifecycle its text form is used.
  void integer_field(Field field, std::int64_t value);
  void real_field(Field field, double value);
  // Throws DatabaseError for node_id, which must not be null; the other fields are left out.
  void null_field(Field field);
  // Throws DatabaseError when the record has no node_id.
  void end_record();

  // A bad row at the current record, for kinds of value the source cannot hand on (a blob).
  [[noreturn]] void fail_row(Field field, const std::string& what) const;

  // Parses the records. The node list is parsed on a thread of its own while the agents are
  // read (it starts when the agent list begins), the agent list here. Throws DatabaseError for an
  // attributes value that does not read, naming its row, and tarnwick_platform::JsonError for a
  // record that repeats a key (an attributes object that names one member twice).
  RegistryRefresh finish();

  std::size_t records_in_list() const noexcept { return index_; }

 private:
  void key(Field field);
  // Copies the members of an attributes object but those named like a column of the record.
  void append_members_without_columns(std::string_view members);

  std::string source_;
  std::uint64_t max_bytes_;
  RecordsBuffer& buffer_;
  RecordsText* text_ = nullptr;  // the current list's text
  RecordKind kind_ = RecordKind::node;
  bool in_list_ = false;
  bool have_node_id_ = false;
  std::size_t index_ = 0;
  std::vector<std::size_t> (&starts_)[2];
  std::future<tarnwick_platform::JsonDocument> nodes_parsed_;
  std::unique_ptr<simdjson::dom::parser> parser_;  // for the few attributes that name a column
};

// Appends `text` to `out` as a JSON string, quotes included. `text` must be UTF-8.
template <class Text>
void append_json_string(Text& out, std::string_view text);
extern template void append_json_string(std::string&, std::string_view);
extern template void append_json_string(RecordsText&, std::string_view);

}  // namespace tarnwick_host
