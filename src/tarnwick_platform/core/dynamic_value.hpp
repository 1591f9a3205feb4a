// A read-only view of a dynamic value, the one thing the configuration resolver and the target
// selection need to know about the host's kind of data.
//
// The algorithms in this folder are written once, against `ValueTraits<V>`, and instantiated for
// every kind of value a host hands over: the C++ library uses views into parsed JSON documents
// (value.hpp), the Python binding uses Python objects. A host adds support for its own values by
// specialising `ValueTraits`:
//
//   template <> struct ValueTraits<MyValue> {
//     static ValueKind kind(const MyValue& v);
//     static bool boolean(const MyValue& v);                 // kind() == boolean
//     static double floating(const MyValue& v);              // kind() == floating
//     static double integer_to_double(const MyValue& v);     // kind() == integer, nearest double
//     static std::optional<std::int64_t> integer_to_int64(const MyValue& v);  // nullopt: out of
//     range static std::string_view text(const MyValue& v);        // kind() == text, UTF-8 static
//     std::string text_form(const MyValue& v);        // how a non-text value reads as text static
//     std::string quoted(const MyValue& v);           // the value as a failure message shows it
//     static std::optional<MyValue> find(const MyValue& map, std::string_view key);  // kind() ==
//     map
//   };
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

}  // namespace tarnwick_platform::core
