// The configuration resolver, written once for every kind of dynamic value (dynamic_value.hpp).
//
// `resolve_config(raw)` reads exactly the five keys named like the fields of ControlPlaneConfig,
// in the record's order, converts each present value by the table below and takes the default for
// each missing key. Other keys, and settings inside nested maps, are ignored.
//
//   kind of value    | double field                | integer field              | text field
//   -----------------+-----------------------------+----------------------------+------------------
//   floating         | unchanged                   | truncated toward zero;     | its text form
//                    |                             | inf, NaN, out of range fail|
//   integer          | nearest double              | unchanged (64-bit)         | decimal digits
//   truth value      | 1.0 / 0.0                   | 1 / 0                      | its text form
//   text             | floating-point number text  | integer text               | unchanged
//   null, list, map  | fails                       | fails                      | its text form
//
// A present value is always used, even a null, an empty text, zero or false. The first field that
// fails ends the call: TypeError for a value of a kind the field cannot take, ValueError for one
// that cannot be read (the message names the key and quotes the value, e.g.
// `test_parallel: cannot read "4.0" as an integer`). A `raw` that is present but not a map fails
// with a TypeError that names `raw`.
//
// Thread-safety: keeps no state; runs on the calling thread and only reads `raw`.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tarnwick_platform/control_plane_config.hpp"
#include "tarnwick_platform/core/dynamic_value.hpp"
#include "tarnwick_platform/errors.hpp"
#include "tarnwick_platform/numeric_text.hpp"

namespace tarnwick_platform::core {

namespace config_detail {

template <DynamicValue V>
[[noreturn]] void fail_kind(std::string_view key, const V& value, std::string_view wanted) {
  throw TypeError(std::string(key) + ": cannot read " + ValueTraits<V>::quoted(value) + " as " +
                  std::string(wanted) + " (it is " +
                  std::string(kind_name(ValueTraits<V>::kind(value))) + ")");
}

template <DynamicValue V>
[[noreturn]] void fail_value(std::string_view key, const V& value, std::string_view wanted) {
  throw ValueError(std::string(key) + ": cannot read " + ValueTraits<V>::quoted(value) + " as " +
                   std::string(wanted));
}

template <DynamicValue V>
[[noreturn]] void fail_range(std::string_view key, const V& value) {
  throw ValueError(std::string(key) + ": " + ValueTraits<V>::quoted(value) +
                   " is outside the range of a 64-bit integer");
}

template <DynamicValue V>
double to_double(std::string_view key, const V& value) {
  using T = ValueTraits<V>;
  switch (T::kind(value)) {
    case ValueKind::floating:
      return T::floating(value);
    case ValueKind::integer:
      try {
        return T::integer_to_double(value);
      } catch (const std::overflow_error& e) {
        throw OverflowError(std::string(key) + ": " + e.what());
      }
    case ValueKind::boolean:
      return T::boolean(value) ? 1.0 : 0.0;
    case ValueKind::text:
      if (auto number = numeric_text::read_float_text(T::text(value))) return *number;
      fail_value(key, value, "a number");
    default:
      fail_kind(key, value, "a number");
  }
}

// Truncates toward zero; NaN, the infinities and values beyond int64 fail.
template <DynamicValue V>
std::int64_t truncate_to_int64(std::string_view key, const V& value, double number) {
  if (std::isnan(number) || std::isinf(number)) fail_value(key, value, "an integer");
  double truncated = std::trunc(number);
  // -2^63 is exact as a double; 2^63 is the first value past the top.
  constexpr double kTwoTo63 = 9223372036854775808.0;
  if (truncated < -kTwoTo63 || truncated >= kTwoTo63) fail_range(key, value);
  return static_cast<std::int64_t>(truncated);
}

template <DynamicValue V>
std::int64_t to_int64(std::string_view key, const V& value) {
  using T = ValueTraits<V>;
  switch (T::kind(value)) {
    case ValueKind::integer:
      if (auto number = T::integer_to_int64(value)) return *number;
      fail_range(key, value);
    case ValueKind::floating:
      return truncate_to_int64(key, value, T::floating(value));
    case ValueKind::boolean:
      return T::boolean(value) ? 1 : 0;
    case ValueKind::text: {
      numeric_text::IntegerText number = numeric_text::read_integer_text(T::text(value));
      switch (number.status) {
        case numeric_text::IntegerTextStatus::ok:
          return number.value;
        case numeric_text::IntegerTextStatus::out_of_range:
          fail_range(key, value);
        case numeric_text::IntegerTextStatus::malformed:
          break;
      }
      fail_value(key, value, "an integer");
    }
    default:
      fail_kind(key, value, "an integer");
  }
}

template <DynamicValue V>
std::string to_text(const V& value) {
  using T = ValueTraits<V>;
  if (T::kind(value) == ValueKind::text) return std::string(T::text(value));
  return T::text_form(value);
}

}  // namespace config_detail

// As resolve_config(raw) below, except that a present "test_mode" value is handed, in its turn, to
// `take_test_mode(config, value)` instead of being converted into `config.test_mode`. The Python
// binding uses this to keep the str object itself, which need not be valid UTF-8 (a lone
// surrogate from os.fsdecode is a valid str).
template <DynamicValue V, class TakeTestMode>
control_plane::ControlPlaneConfig resolve_config(const V* raw, TakeTestMode&& take_test_mode) {
  using T = ValueTraits<V>;
  using namespace config_detail;
  control_plane::ControlPlaneConfig config;
  if (raw == nullptr) return config;
  if (T::kind(*raw) != ValueKind::map) {
    throw TypeError("raw: expected a map of settings or nothing, got " +
                    std::string(kind_name(T::kind(*raw))));
  }
  // In the record's order, so that the failure reported is that of the first bad field.
  if (auto v = T::find(*raw, "sync_interval_seconds")) {
    config.sync_interval_seconds = to_double("sync_interval_seconds", *v);
  }
  if (auto v = T::find(*raw, "test_interval_seconds")) {
    config.test_interval_seconds = to_double("test_interval_seconds", *v);
  }
  if (auto v = T::find(*raw, "test_mode")) take_test_mode(config, *v);
  if (auto v = T::find(*raw, "test_parallel")) config.test_parallel = to_int64("test_parallel", *v);
  if (auto v = T::find(*raw, "heartbeat_stale_after_seconds")) {
    config.heartbeat_stale_after_seconds = to_double("heartbeat_stale_after_seconds", *v);
  }
  return config;
}

template <DynamicValue V>
control_plane::ControlPlaneConfig resolve_config(const V* raw) {
  return resolve_config(raw, [](control_plane::ControlPlaneConfig& config, const V& value) {
    config.test_mode = config_detail::to_text(value);
  });
}

}  // namespace tarnwick_platform::core
