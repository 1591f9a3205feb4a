// The records of a fleet file as the one-pass scan keeps them (fleet_scan.hpp): for each record,
// the three values that the selection reads, as views into the file's text.
//
// `select` on a large fleet file reads every record once and keeps nothing else, so a record
// here is three small views rather than a parsed document. `ScannedValue` makes those views a
// value kind of the shared selection rules (core/target_selection.hpp), so that the rules run on
// them exactly as on parsed JSON:
//
//   ScannedRecord node = ...;                                   // from the scan
//   core::RecordReader<ScannedValue> reader;
//   bool retired = reader.is_decommissioned(ScannedValue::of(node));
//
// A record answers for its three keys alone ("node_id", "lifecycle", "last_heartbeat"): asking
// for any other key is a fault of the caller (std::invalid_argument). A value keeps its kind and,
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

// One value that a record holds under one of the three keys, or its absence.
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

// What the selection reads of one node or agent record.
struct ScannedRecord {
  ScannedField node_id;  // present and text in every record the scan keeps
  ScannedField lifecycle;
  ScannedField last_heartbeat;
};

// The keys a record answers for.
enum class ScannedKey { node_id, lifecycle, last_heartbeat };

// A record (kind map) or one of its fields: a handle of two words.
class ScannedValue {
 public:
  static ScannedValue of(const ScannedRecord& record) noexcept { return ScannedValue(&record); }
  static ScannedValue of(const ScannedField& field) noexcept { return ScannedValue(&field); }

  const ScannedRecord* record() const noexcept { return record_; }
  const ScannedField* field() const noexcept { return field_; }

 private:
  explicit ScannedValue(const ScannedRecord* record) noexcept : record_(record) {}
  explicit ScannedValue(const ScannedField* field) noexcept : field_(field) {}
  const ScannedRecord* record_ = nullptr;
  const ScannedField* field_ = nullptr;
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
  static std::optional<V> find(const V& map, Key key) noexcept {
    const tarnwick_host::ScannedRecord* record = map.record();
    if (record == nullptr) return std::nullopt;
    const tarnwick_host::ScannedField& field = key == Key::node_id     ? record->node_id
                                               : key == Key::lifecycle ? record->lifecycle
                                                                       : record->last_heartbeat;
    if (!field.present) return std::nullopt;
    return V::of(field);
  }
  static std::optional<V> find(const V& map, std::string_view key) {
    return find(map, make_key(key));
  }
  static std::optional<V> subscript(const V& map, Key key) noexcept { return find(map, key); }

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
