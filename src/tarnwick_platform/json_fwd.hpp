// Declarations of the JSON reader's types, for a header that names them without using them.
//
// `Value` is simdjson's `dom::element` (value.hpp), and `JsonDocument` and `JsonParser`
// (json_document.hpp) parse with simdjson. A header that only takes them by pointer or reference,
// or declares functions that take or return them, includes this one instead, as a header that
// names streams includes <iosfwd>: simdjson's 170,000 lines then reach only the translation units
// that read values.
//
//   #include "tarnwick_platform/json_fwd.hpp"
//   ControlPlaneConfig _resolve_config(const tarnwick_platform::Value* raw = nullptr);
//
// Using a value or a document (reading it, calling a function that returns one) takes value.hpp
// or json_document.hpp. value.hpp includes this header beside <simdjson.h> (and json_document.hpp
// includes value.hpp), so a declaration here that stops naming simdjson's own class (one moved into
// another namespace, or made an alias) fails the library's build instead of declaring a second,
// different class.
#pragma once

namespace simdjson {
struct padded_string;
namespace dom {
class element;
}  // namespace dom
}  // namespace simdjson

namespace tarnwick_platform {

// The library's dynamic value: a read-only view into a parsed JSON document (value.hpp).
using Value = simdjson::dom::element;

class JsonDocument;
class JsonParser;

}  // namespace tarnwick_platform
