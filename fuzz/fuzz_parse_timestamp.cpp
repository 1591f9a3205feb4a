// Fuzz target: _parse_timestamp over arbitrary values.
//
// The first byte chooses how the rest is used:
// - even: the rest is a JSON text; every value in it (the root and, one level down, the items of
//   a list or the values of a map) goes to _parse_timestamp, which must never throw or crash;
// - odd: the rest is the text of a heartbeat. It is wrapped into a JSON string and read back, and
//   _parse_timestamp of that string must equal rfc3339::parse of the text itself, so the registry
//   reads exactly what the date-time reader reads.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tarnwick_platform/json_document.hpp"
#include "tarnwick_platform/registry.hpp"
#include "tarnwick_platform/rfc3339.hpp"

namespace {

using tarnwick_platform::Value;
using tarnwick_platform::registry::_parse_timestamp;

std::optional<tarnwick_platform::JsonDocument> parse(std::string_view text) {
  try {
    return tarnwick_platform::JsonDocument::parse(text, "fuzz");
  } catch (const tarnwick_platform::JsonError&) {
    return std::nullopt;
  }
}

void read_every_value(std::string_view text) {
  auto document = parse(text);
  if (!document) return;
  Value root = document->root();
  (void)_parse_timestamp(root);
  simdjson::dom::array items;
  simdjson::dom::object fields;
  if (root.get_array().get(items) == simdjson::SUCCESS) {
    for (Value item : items) (void)_parse_timestamp(item);
  } else if (root.get_object().get(fields) == simdjson::SUCCESS) {
    for (auto field : fields) (void)_parse_timestamp(field.value);
  }
}

// `text` as a JSON string literal (control characters, quotes and backslashes escaped; other bytes
// as they are, so invalid UTF-8 makes the document fail to parse, which ends the case).
std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

void compare_with_reader(std::string_view text) {
  auto document = parse(json_string(text));
  if (!document) return;
  if (_parse_timestamp(document->root()) != tarnwick_platform::rfc3339::parse(text)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    if (_parse_timestamp(std::nullopt)) std::abort();
    return 0;
  }
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    read_every_value(rest);
  } else {
    compare_with_reader(rest);
  }
  return 0;
}
