// JSON texts shared by the tests of the JSON reader (json_parser_test.cpp) and of the simdjson
// seam's internals (foreign/simdjson_internals_test.cpp): the shapes at the edges of the document's
// size bound, and `repeated`, which writes one item many times into a container.
#pragma once

#include <string>
#include <vector>

namespace tarnwick_platform::json_shapes {

// `item` `times` times, comma-separated, between `open` and `close`.
inline std::string repeated(const std::string& item, int times, const char* open = "[",
                            const char* close = "]") {
  std::string out = open;
  for (int i = 0; i < times; ++i) out += (i > 0 ? "," : "") + item;
  return out + close;
}

// Texts at the edges of the size bound: the most tape per byte (numbers, empty containers),
// the most string bytes per byte (empty strings), escapes, nesting, scalars at the top level.
inline std::vector<std::string> shapes() {
  return {
      "5",
      "-0.5e-3",
      "\"\"",
      "true",
      "null",
      "[]",
      "{}",
      repeated("1", 5000),
      repeated("-1.5e300", 300),
      repeated("18446744073709551615", 100),
      repeated("\"\"", 5000),
      repeated("{}", 2000),
      repeated("[]", 2000),
      repeated("\"\\u00e9\\ud83d\\ude00\\n\\\"\"", 500),
      repeated(R"({"a":"","b":[1,{"c":null}],"d":true})", 500),
      std::string(1000, '[') + std::string(1000, ']'),
      repeated(R"("x")", 3000, "{\"k\":[", "]}"),
      " \n\t[ 1 , \"a\" , { } ]\r\n ",
  };
}

}  // namespace tarnwick_platform::json_shapes
