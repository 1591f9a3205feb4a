// Reading JSON that may hold the literals NaN, Infinity and -Infinity.
//
// Standard JSON has no non-finite numbers, but Python's json module writes them as those bare
// literals, and so does the host program's `config` command, so that a configuration whose
// threshold is infinite can be printed, saved and read again. Where one of the three literals
// stands as a value (outside any string), it is read as the text of the literal; the
// configuration resolver reads such text as the number it names ("Infinity" gives +inf), exactly
// as for a configuration that writes "inf" as text.
//
//   tarnwick_platform::JsonDocument doc = tarnwick_host::parse_json_allowing_nonfinite(
//       R"({"heartbeat_stale_after_seconds": Infinity})", "config.json");
//   // doc.root()["heartbeat_stale_after_seconds"] is the text "Infinity"
//
// A syntax error is reported as JsonDocument::parse reports it, with the line and column of the
// text as written (not as rewritten). Thread-safety: pure; call from any thread.
#pragma once

#include <string_view>

#include "tarnwick_platform/json_document.hpp"

namespace tarnwick_host {

// Parses `text` as JsonDocument::parse does, but reads each bare NaN, Infinity and -Infinity value
// as the text of the literal. Throws tarnwick_platform::JsonError (source, line and column of the
// original text) for anything else that is not JSON or for a repeated key; std::bad_alloc.
tarnwick_platform::JsonDocument parse_json_allowing_nonfinite(std::string_view text,
                                                              std::string_view source);

}  // namespace tarnwick_host
