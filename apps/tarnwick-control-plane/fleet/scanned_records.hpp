// The records of a fleet file as the one-pass scan keeps them (fleet_scan.hpp): for each record,
// the two values that the selection reads of it, as views into the file's text.
//
// `select` on a large fleet file reads every record once and keeps nothing else, so a record
// here is two small views (32 bytes) rather than a parsed document. `ScannedValue` makes those
// views a value kind of the shared selection rules (core/target_selection.hpp), so that the rules
// run on them exactly as on parsed JSON:
//
//   ScannedRecord node = ...;                                   // from the scan
//   core::RecordReader<ScannedValue> reader;
//   bool retired = reader.is_decommissioned(ScannedValue::node(node));
//
// A record answers for "node_id" and for the one key its list is read for ("lifecycle" in the
// node list, "last_heartbeat" in the agent list); asking for any other key is a fault of the
// caller (std::invalid_argument). A value keeps its kind and,
// for text, its text; the readers of numbers and truth values and the message forms throw
// std::logic_error, because the scan only keeps records whose node id is text and the selection
// reads nothing else of them.
//
// Thread-safety: plain views; the text they point into must outlive them.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tarnwick_platform/core/dynamic_value.hpp"

namespace tarnwick_host {

// One value that a record holds under a key the selection reads, or its absence.
// Sixteen bytes, so that a million records stay small.
struct ScannedField {
  const char* data = nullptr;  // kind text: the text, unescaped
  std::uint32_t size = 0;
  std::uint8_t kind_code = 0;  // a core::ValueKind
  bool present = false;

  tarnwick_platform::core::ValueKind kind() const noexcept {
    return static_cast<tarnwick_platform::core::ValueKind>(kind_code);
  }
  std::string_view text() const noexcept { return {data, size}; }
};

// The keys a record answers for.
enum class ScannedKey : std::uint8_t { node_id, lifecycle, last_heartbeat };

// What the selection reads of one record: its node id, and the one other value that its list is
// read for ("lifecycle" of a node, "last_heartbeat" of an agent).
struct ScannedRecord {
  ScannedField node_id;  // present and text in every record the scan keeps
  ScannedField other;
};

// A record (kind map) or one of its fields: a handle of a few words.
class ScannedValue {
 public:
  static ScannedValue node(const ScannedRecord& record) noexcept {
    return ScannedValue(&record, ScannedKey::lifecycle);
  }
  static ScannedValue agent(const ScannedRecord& record) noexcept {
    return ScannedValue(&record, ScannedKey::last_heartbeat);
  }
  static ScannedValue of(const ScannedField& field) noexcept { return ScannedValue(&field); }

  const ScannedRecord* record() const noexcept { return record_; }
  const ScannedField* field() const noexcept { return field_; }
  ScannedKey other_key() const noexcept { return other_key_; }

 private:
  ScannedValue(const ScannedRecord* record, ScannedKey other_key) noexcept
      : record_(record), other_key_(other_key) {}
  explicit ScannedValue(const ScannedField* field) noexcept : field_(field) {}
  const ScannedRecord* record_ = nullptr;
  const ScannedField* field_ = nullptr;
  ScannedKey other_key_ = ScannedKey::node_id;
};

}  // namespace tarnwick_host

namespace tarnwick_platform::core {

template <>
struct ValueTraits<tarnwick_host::ScannedValue> {
  using V = tarnwick_host::ScannedValue;
  using Key = tarnwick_host::ScannedKey;

  static ValueKind kind(const V& v) noexcept {
    return v.record() != nullptr ? ValueKind::map : v.field()->kind();
  }
  static std::string_view text(const V& v) noexcept { return v.field()->text(); }
  static bool text_equals(const V& v, std::string_view text) noexcept {
    return v.field() != nullptr && v.field()->kind() == ValueKind::text &&
           v.field()->text() == text;
  }

  // Throws std::invalid_argument for a key other than the three (never at compile time for them).
  static constexpr Key make_key(std::string_view key) {
    if (key == "node_id") return Key::node_id;
    if (key == "lifecycle") return Key::lifecycle;
    if (key == "last_heartbeat") return Key::last_heartbeat;
    throw std::invalid_argument("a scanned record keeps no \"" + std::string(key) + "\"");
  }
  // Throws std::invalid_argument for a key that the record's list is not read for.
  static std::optional<V> find(const V& map, Key key) {
    const tarnwick_host::ScannedRecord* record = map.record();
    if (record == nullptr) return std::nullopt;
    if (key != Key::node_id && key != map.other_key()) {
      throw std::invalid_argument(
          std::string("a scanned ") + (map.other_key() == Key::lifecycle ? "node" : "agent") +
          " record keeps no \"" + (key == Key::lifecycle ? "lifecycle" : "last_heartbeat") + "\"");
    }
    const tarnwick_host::ScannedField& field =
        key == Key::node_id ? record->node_id : record->other;
    if (!field.present) return std::nullopt;
    return V::of(field);
  }
  static std::optional<V> find(const V& map, std::string_view key) {
    return find(map, make_key(key));
  }
  static std::optional<V> subscript(const V& map, Key key) { return find(map, key); }

  // Not kept by the scan (see the head of the file).
  [[noreturn]] static bool boolean(const V&) { not_kept(); }
  [[noreturn]] static double floating(const V&) { not_kept(); }
  [[noreturn]] static double integer_to_double(const V&) { not_kept(); }
  [[noreturn]] static std::optional<std::int64_t> integer_to_int64(const V&) { not_kept(); }
  [[noreturn]] static std::string text_form(const V&) { not_kept(); }
  [[noreturn]] static std::string quoted(const V&) { not_kept(); }

 private:
  [[noreturn]] static void not_kept() {
    throw std::logic_error("a scanned record keeps only the kinds and texts the selection reads");
  }
};

static_assert(RecordValue<tarnwick_host::ScannedValue>);

}  // namespace tarnwick_platform::core
