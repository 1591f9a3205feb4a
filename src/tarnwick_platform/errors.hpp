// The kinds of failure the control plane throws, beside the standard library's own.
//
// They mirror the failure kinds a dynamic host language distinguishes, so that a host binding can
// map each one onto its own exception type (the Python binding maps them onto TypeError,
// ValueError and KeyError). Every one is an ordinary exception: a `std::exception`, caught and
// reported by the background loops.
//
//   try {
//     auto cfg = control_plane::_resolve_config(text, "config.json");
//   } catch (const tarnwick_platform::ValueError& e) {
//     std::cerr << e.what() << '\n';   // "test_parallel: cannot read "4.0" as an integer"
//   } catch (const tarnwick_platform::JsonError& e) {
//     std::cerr << e.what() << '\n';   // the text is no JSON: the message names line and column
//   }
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>

namespace tarnwick_platform {

// A value of the wrong kind: a map where a number was expected, a `raw` that is not a map.
class TypeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A value of the right kind that cannot be read: text that is no number, a number out of range.
class ValueError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A number that does not fit the type it must become (a Python int beyond the range of a
// double, say), as Python's OverflowError.
class OverflowError : public std::overflow_error {
 public:
  using std::overflow_error::overflow_error;
};

// A record without an entry that it must have, such as a node record without "node_id".
class KeyError : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};

// A JSON text that could not be read (JsonDocument::parse, _resolve_config from text). `line()`
// and `column()` (1-based) are set when the position is known; the message already includes them.
// It lives here, not beside the JSON reader, so that a host can catch it without simdjson.
class JsonError : public std::runtime_error {
 public:
  JsonError(const std::string& message, std::optional<std::size_t> line = std::nullopt,
            std::optional<std::size_t> column = std::nullopt)
      : std::runtime_error(message), line_(line), column_(column) {}
  std::optional<std::size_t> line() const noexcept { return line_; }
  std::optional<std::size_t> column() const noexcept { return column_; }

 private:
  std::optional<std::size_t> line_;
  std::optional<std::size_t> column_;
};

}  // namespace tarnwick_platform
