// `Value`: the library's dynamic value, a read-only view into a parsed JSON document.
//
// Records of the trust registry and the raw configuration map are `Value`s. A `Value` is a small
// handle (two words) that points into the tape of the `JsonDocument` (json_document.hpp) it came
// from; it owns nothing, so the document must outlive every view of it. The registry's record
// lists keep their document alive for as long as the list lives. A header that only names
// `Value` (a pointer, a parameter) includes json_fwd.hpp instead, which does not bring simdjson.
//
//   using tarnwick_platform::Value;
//   auto doc = tarnwick_platform::JsonDocument::parse(R"({"test_mode": "full"})", "config.json");
//   Value raw = doc.root();
//   auto mode = tarnwick_platform::core::ValueTraits<Value>::find(raw, "test_mode");
//
// Thread-safety: a document is immutable once parsed; any number of threads may read views of it.
#pragma once

#include <simdjson.h>

#include <cmath>
#include <limits>

#include "tarnwick_platform/core/dynamic_value.hpp"
#include "tarnwick_platform/json_fwd.hpp"
#include "tarnwick_platform/one_line.hpp"

namespace tarnwick_platform {

// json_fwd.hpp declares `Value` and simdjson's classes by hand. Here they meet simdjson's own
// definitions: a hand declaration that named another class would be incomplete, and this fails.
static_assert(sizeof(Value) > 0 && sizeof(simdjson::padded_string) > 0);

// Returns the compact JSON text of `value` (`null`, `true`, `5`, `2.5`, `"a"`, `[1,2]`).
std::string compact_json(Value value);

}  // namespace tarnwick_platform

namespace tarnwick_platform::core {

template <>
struct ValueTraits<Value> {
  static ValueKind kind(const Value& v) noexcept {
    switch (v.type()) {
      case simdjson::dom::element_type::NULL_VALUE:
        return ValueKind::null;
      case simdjson::dom::element_type::BOOL:
        return ValueKind::boolean;
      case simdjson::dom::element_type::INT64:
      case simdjson::dom::element_type::UINT64:
        return ValueKind::integer;
      case simdjson::dom::element_type::DOUBLE:
        return ValueKind::floating;
      case simdjson::dom::element_type::STRING:
        return ValueKind::text;
      case simdjson::dom::element_type::ARRAY:
        return ValueKind::list;
      case simdjson::dom::element_type::OBJECT:
        return ValueKind::map;
    }
    return ValueKind::other;
  }
  static bool boolean(const Value& v) noexcept { return v.get_bool().value_unsafe(); }
  static double floating(const Value& v) noexcept { return v.get_double().value_unsafe(); }
  static double integer_to_double(const Value& v) noexcept {
    // The integer-to-double conversions round to nearest, as widening must.
    if (v.type() == simdjson::dom::element_type::UINT64) {
      return static_cast<double>(v.get_uint64().value_unsafe());
    }
    return static_cast<double>(v.get_int64().value_unsafe());
  }
  static std::optional<std::int64_t> integer_to_int64(const Value& v) noexcept {
    if (v.type() == simdjson::dom::element_type::UINT64) {
      // The parser only uses the unsigned form for values above INT64_MAX.
      std::uint64_t u = v.get_uint64().value_unsafe();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
      }
      return static_cast<std::int64_t>(u);
    }
    return v.get_int64().value_unsafe();
  }
  static std::string_view text(const Value& v) noexcept { return v.get_string().value_unsafe(); }
  static std::string text_form(const Value& v) { return compact_json(v); }
  // Cut to a bounded length: a message stays one short line whatever the value.
  static std::string quoted(const Value& v) { return cut_quoted(compact_json(v)); }
  static std::optional<Value> find(const Value& map, std::string_view key) noexcept {
    Value found;
    if (map.get_object().at_key(key).get(found) != simdjson::SUCCESS) {
      return std::nullopt;
    }
    return found;
  }

  // A JSON object has no default values: a required key is read as an optional one.
  using Key = std::string_view;
  static constexpr Key make_key(std::string_view key) noexcept { return key; }
  static std::optional<Value> subscript(const Value& map, Key key) noexcept {
    return find(map, key);
  }
  static bool text_equals(const Value& v, std::string_view text) noexcept {
    std::string_view own;
    return v.get_string().get(own) == simdjson::SUCCESS && own == text;
  }
};

static_assert(RecordValue<Value>);

}  // namespace tarnwick_platform::core
