/*
 * Turns JSON text or a file into a checked fleet snapshot and swaps it into a registry. Both
 * readers parse first and then pass the document to one shared shape check, which stops at the
 * first fault by throwing, so a snapshot exists only once both lists have passed. Loading for a
 * registry runs the same file path and installs last, and the sync callback repeats that load on
 * each call.
 */
#include "fleet/fleet_file.hpp"

#include <new>

#include "inputs/input_error.hpp"
#include "inputs/input_file.hpp"

namespace tarnwick_host {
namespace {

using tarnwick_platform::Value;

// The returned words complete messages such as "/nodes is null, not a list"; the three numeric
// types share one wording.
std::string_view kind_of(Value value) {
  switch (value.type()) {
    case simdjson::dom::element_type::ARRAY:
      return "a list";
    case simdjson::dom::element_type::OBJECT:
      return "an object";
    case simdjson::dom::element_type::STRING:
      return "text";
    case simdjson::dom::element_type::INT64:
    case simdjson::dom::element_type::UINT64:
    case simdjson::dom::element_type::DOUBLE:
      return "a number";
    case simdjson::dom::element_type::BOOL:
      return "a truth value";
    case simdjson::dom::element_type::NULL_VALUE:
      return "null";
  }
  return "a value";
}

[[noreturn]] void fail(std::string_view source, const std::string& what) {
  throw InputError(std::string(source) + ": " + what);
}

// Checks one list and its records; returns the number of records.
std::size_t check_records(std::string_view source, Value root, const char* key) {
  Value list;
  // This catches only an absent key: {"nodes": null} gets past it and fails below as "/nodes is
  // null, not a list".
  if (root[key].get(list) != simdjson::SUCCESS) {
    fail(source, std::string("the fleet has no \"") + key + "\" list");
  }
  simdjson::dom::array records;
  if (list.get_array().get(records) != simdjson::SUCCESS) {
    fail(source, std::string("/") + key + " is " + std::string(kind_of(list)) + ", not a list");
  }
  std::size_t index = 0;
  for (Value record : records) {
    // The place counts from 0, so a second node without an id is reported as "/nodes/1 has no
    // "node_id"".
    std::string place = std::string("/") + key + "/" + std::to_string(index);
    if (!record.is_object()) {
      fail(source, place + " is " + std::string(kind_of(record)) + ", not an object");
    }
    Value id;
    if (record["node_id"].get(id) != simdjson::SUCCESS) {
      fail(source, place + " has no \"node_id\"");
    }
    if (!id.is_string()) {
      fail(source, place + ": \"node_id\" is " + std::string(kind_of(id)) + ", not text");
    }
    ++index;
  }
  // After the loop the index equals the number of records; an empty list is valid and gives 0.
  return index;
}

// Checks the shape of a parsed fleet document and hands out its two lists.
FleetSnapshot fleet_of(tarnwick_platform::JsonDocument parsed, std::string_view source) {
  // The document moves to its shared place before any view of it is taken. Handing the pointer to
  // the snapshot later leaves the document where it is, so the views stay valid.
  auto document = std::make_shared<const tarnwick_platform::JsonDocument>(std::move(parsed));
  Value root = document->root();
  if (!root.is_object()) {
    fail(source, "the fleet must be an object with \"nodes\" and \"agents\" lists, not " +
                     std::string(kind_of(root)));
  }
  FleetSnapshot fleet;
  fleet.node_count = check_records(source, root, "nodes");
  fleet.agent_count = check_records(source, root, "agents");
  // value_unsafe skips the error check, so these lookups must follow the check_records calls,
  // which throw unless both keys hold arrays.
  fleet.nodes = root["nodes"].value_unsafe();
  fleet.agents = root["agents"].value_unsafe();
  fleet.document = std::move(document);
  return fleet;
}

}  // namespace

FleetSnapshot read_fleet_text(std::string_view text, std::string_view source) {
  return fleet_of(tarnwick_platform::JsonDocument::parse(text, source), source);
}

FleetSnapshot read_fleet_file(const std::string& path, tarnwick_platform::JsonParser& parser,
                              std::uint64_t max_bytes) {
  try {
    tarnwick_platform::JsonDocument document = [&] {
      simdjson::padded_string text =
          read_padded_input_file(path, {.max_bytes = max_bytes, .option = "--max-fleet-bytes"});
      return parser.parse_in_place(text, path);
    }();  // the text is freed here: the document holds copies of its strings
    return fleet_of(std::move(document), path);
  } catch (const std::bad_alloc&) {
    // Only exhausted memory is translated; input and JSON errors pass through with their own
    // messages.
    throw InputError(path + ": not enough memory to read it");
  }
}

void install_fleet(tarnwick_platform::registry::TrustRegistry& registry,
                   const FleetSnapshot& fleet) {
  registry.replace(fleet.document, fleet.nodes, fleet.agents);
}

FleetSnapshot read_fleet_file(const std::string& path) {
  tarnwick_platform::JsonParser parser;
  return read_fleet_file(path, parser);
}

std::size_t FileBackedFleet::load_into(tarnwick_platform::registry::TrustRegistry& registry) const {
  FleetSnapshot fleet = read_fleet_file(path_, registry.parser(), max_bytes_);
  install_fleet(registry, fleet);
  return fleet.node_count;
}

tarnwick_platform::control_plane::SyncFn FileBackedFleet::sync_fn() const {
  // Capturing a copy instead of the pointer lets the callback outlive this object.
  return [fleet = *this](tarnwick_platform::registry::TrustRegistry& registry) {
    fleet.load_into(registry);
  };
}

}  // namespace tarnwick_host
