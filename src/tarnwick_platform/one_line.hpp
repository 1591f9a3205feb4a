// Text made fit for one line of a log or a terminal: control characters escaped, long values cut.
//
// Names, paths and values in messages come from outside (a file name, a provider name, a value of
// a configuration file). Written raw, a newline in one splits a log line in two and an ESC
// reaches the terminal as a command; quoted whole, a 10 MB value makes a 10 MB line. Every line
// the library and the host program write goes through these:
//
//   std::string line = "error: ";
//   tarnwick_platform::append_escaped(line, exc.what());   // "a\nb" -> "a\\nb", ESC -> "\\x1b"
//   std::string shown = tarnwick_platform::cut_quoted(compact_json(value));  // at most ~80 bytes
//
// Thread-safety: pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick_platform {

// The longest value a message quotes, in bytes, before it is cut.
inline constexpr std::size_t kQuotedValueBytes = 80;

// Appends `text` to `out`, writing newline and carriage return as \n and \r, the other C0
// controls (tab apart) and DEL as \xNN, and the C1 controls (U+0080 to U+009F, which some terminals
// obey) as \u00NN. Everything else, other UTF-8 included, is copied as it is.
void append_escaped(std::string& out, std::string_view text);

// `text` when it has at most `max_bytes` bytes; otherwise its first bytes up to a UTF-8 boundary
// followed by "…", and, when `text` is a JSON text value (it starts with a quote), the closing
// quote after that, so that it still reads as quoted.
std::string cut_quoted(std::string_view text, std::size_t max_bytes = kQuotedValueBytes);

}  // namespace tarnwick_platform
