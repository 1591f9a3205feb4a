// A read-only view of a dynamic value, the one thing the configuration resolver and the target
// selection need to know about the host's kind of data.
//
// The algorithms in this folder are written once, against `ValueTraits<V>`, and instantiated for
// every kind of value a host hands over: the C++ library uses views into parsed JSON documents
// (value.hpp), the Python binding uses Python objects. A host adds support for its own values by
// specialising `ValueTraits`:
//
//   template <> struct ValueTraits<MyValue> {
//     // What every reader needs (the configuration resolver):
//     static ValueKind kind(const MyValue& v);
//     static bool boolean(const MyValue& v);                  // kind() == boolean
//     static double floating(const MyValue& v);               // kind() == floating
//     static double integer_to_double(const MyValue& v);  // kind() == integer, nearest double;
//                                                         // std::overflow_error past the range
//     static std::optional<std::int64_t> integer_to_int64(const MyValue& v);  // nullopt: range
//     static std::string_view text(const MyValue& v);         // kind() == text, UTF-8
//     static std::string text_form(const MyValue& v);         // a non-text value as text
//     static std::string quoted(const MyValue& v);            // as a failure message shows it
//     static std::optional<MyValue> find(const MyValue& map, std::string_view key);
//
//     // What the record readers need besides (the target selection, once per record):
//     using Key = ...;                                        // a key prepared once for lookups
//     static Key make_key(std::string_view key);
//     static std::optional<MyValue> find(const MyValue& map, const Key& key);       // optional
//     static std::optional<MyValue> subscript(const MyValue& map, const Key& key);  // required
//     static bool text_equals(const MyValue& v, std::string_view text);  // text and equal
//   };
//
// `find` reads a key that may be missing, `subscript` one that must be there: the two differ only
// for hosts whose maps make that distinction (a Python dict subclass with `__missing__`). Both
// return nullopt for a missing key and for a value that is not a map.
//
// Contract of every trait function: it only reads the value; it may throw an ordinary exception
// (a host's lookup can fail), which the algorithms let through unchanged. A `text()` view stays
// valid as long as the value it came from.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick_platform::core {

// The kinds of a dynamic value. `other` is a host value outside the JSON model (a Python
// `datetime`, say); every numeric conversion refuses it.
enum class ValueKind { null, boolean, integer, floating, text, list, map, other };

// Returns a short lower-case name of the kind, for failure messages ("a map", "null", ...).
constexpr std::string_view kind_name(ValueKind kind) noexcept {
  switch (kind) {
    case ValueKind::null:
      return "null";
    case ValueKind::boolean:
      return "a truth value";
    case ValueKind::integer:
      return "an integer";
    case ValueKind::floating:
      return "a floating-point number";
    case ValueKind::text:
      return "text";
    case ValueKind::list:
      return "a list";
    case ValueKind::map:
      return "a map";
    case ValueKind::other:
      break;
  }
  return "a value of another kind";
}

template <class V>
struct ValueTraits;  // specialised per kind of host value

template <class V>
concept DynamicValue = requires(const V& v, std::string_view key) {
  { ValueTraits<V>::kind(v) } -> std::same_as<ValueKind>;
  { ValueTraits<V>::boolean(v) } -> std::same_as<bool>;
  { ValueTraits<V>::floating(v) } -> std::same_as<double>;
  { ValueTraits<V>::integer_to_double(v) } -> std::same_as<double>;
  { ValueTraits<V>::integer_to_int64(v) } -> std::same_as<std::optional<std::int64_t>>;
  { ValueTraits<V>::text(v) } -> std::convertible_to<std::string_view>;
  { ValueTraits<V>::text_form(v) } -> std::same_as<std::string>;
  { ValueTraits<V>::quoted(v) } -> std::same_as<std::string>;
  { ValueTraits<V>::find(v, key) } -> std::same_as<std::optional<V>>;
};

// A dynamic value that records are made of: one that the selection's record readers can read.
template <class V>
concept RecordValue = DynamicValue<V> &&
    requires(const V& v, const typename ValueTraits<V>::Key& key, std::string_view text) {
  { ValueTraits<V>::make_key(text) } -> std::same_as<typename ValueTraits<V>::Key>;
  { ValueTraits<V>::find(v, key) } -> std::same_as<std::optional<V>>;
  { ValueTraits<V>::subscript(v, key) } -> std::same_as<std::optional<V>>;
  { ValueTraits<V>::text_equals(v, text) } -> std::same_as<bool>;
};

}  // namespace tarnwick_platform::core
