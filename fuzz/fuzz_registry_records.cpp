// Fuzz target: the attributes column of a database row, as the registry records builder takes it.
//
// The first byte chooses the record's kind (node or agent); the rest is the attributes text of a
// row whose node_id column is "n" and whose lifecycle (node) or last_heartbeat (agent) column is
// null. The builder may refuse the row only with DatabaseError or JsonError. A row it accepts is
// one record whose node_id is "n" and which has no lifecycle or last_heartbeat key: the columns
// decide, whatever the attributes hold, and no attributes text can add a record or end the list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "database/database_error.hpp"
#include "database/registry_records.hpp"
#include "tarnwick_platform/json_document.hpp"

using tarnwick_host::Field;
using tarnwick_host::RecordKind;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  RecordKind kind = (data[0] & 1) != 0 ? RecordKind::agent : RecordKind::node;
  std::string_view attributes(reinterpret_cast<const char*>(data + 1), size - 1);
  Field column = kind == RecordKind::node ? Field::lifecycle : Field::last_heartbeat;

  tarnwick_host::RecordsBuffer buffer;
  std::optional<tarnwick_host::RegistryRefresh> refresh;
  try {
    tarnwick_host::RegistryRecordsBuilder records("fuzz", buffer);
    records.begin_list(RecordKind::node);
    if (kind == RecordKind::agent) records.begin_list(RecordKind::agent);
    records.begin_record();
    records.text_field(Field::node_id, "n");
    records.null_field(column);
    records.text_field(Field::attributes, attributes);
    records.end_record();
    refresh.emplace(records.finish());
  } catch (const tarnwick_host::DatabaseError&) {
    return 0;
  } catch (const tarnwick_platform::JsonError&) {
    return 0;
  }

  const tarnwick_platform::JsonDocument& list =
      kind == RecordKind::node ? refresh->nodes : refresh->agents;
  simdjson::dom::array records;
  if (list.root().get_array().get(records) != simdjson::SUCCESS || records.size() != 1) {
    std::abort();
  }
  simdjson::dom::object record;
  if (records.at(0).get_object().get(record) != simdjson::SUCCESS) std::abort();
  std::string_view node_id;
  if (record["node_id"].get_string().get(node_id) != simdjson::SUCCESS || node_id != "n") {
    std::abort();
  }
  if (record[tarnwick_host::field_name(column)].error() != simdjson::NO_SUCH_FIELD) std::abort();
  return 0;
}
