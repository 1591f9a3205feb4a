#include "inputs/nonfinite_json.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "tarnwick_platform/internal/json_byte_scanner.hpp"

namespace tarnwick_host {
namespace {

using tarnwick_platform::JsonError;

constexpr std::array<std::string_view, 3> kLiterals = {"-Infinity", "Infinity", "NaN"};

bool is_word_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '+' || c == '-';
}

// Where a literal was quoted: its line and its column in the original text (both 1-based).
struct Quoted {
  std::size_t line;
  std::size_t column;
  std::size_t length;
};

struct Rewritten {
  std::string text;
  std::vector<Quoted> quoted;
};

// Puts quotes around each literal that stands outside a string as a whole token. Line breaks are
// kept where they are, so only columns on the lines of a quoted literal move.
Rewritten quote_literals(std::string_view text) {
  Rewritten out;
  out.text.reserve(text.size() + 16);
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (tarnwick_platform::JsonByteScanner scan(text); !scan.at_end();) {
    const std::size_t i = scan.offset();
    const char c = text[i];
    if (c == '"') {
      scan.advance();
      const std::string_view string = text.substr(i, scan.offset() - i);
      out.text += string;
      // A line break is not valid inside a string, but the line count must stay right for the
      // error that says so.
      for (std::size_t at = string.find('\n'); at != std::string_view::npos;
           at = string.find('\n', at + 1)) {
        ++line;
        line_start = i + at + 1;
      }
      continue;
    }
    if (c == '\n') {
      ++line;
      line_start = i + 1;
    } else if (i == 0 || !is_word_character(text[i - 1])) {
      bool matched = false;
      for (std::string_view literal : kLiterals) {
        std::size_t end = i + literal.size();
        if (text.substr(i, literal.size()) == literal &&
            (end == text.size() || !is_word_character(text[end]))) {
          out.quoted.push_back({line, i - line_start + 1, literal.size()});
          out.text += '"';
          out.text += literal;
          out.text += '"';
          scan.skip_to(end);
          matched = true;
          break;
        }
      }
      if (matched) continue;
    }
    out.text += c;
    scan.advance();
  }
  return out;
}

// Maps a column of the rewritten text back to the original, on the same line.
std::size_t original_column(const std::vector<Quoted>& quoted, std::size_t line,
                            std::size_t rewritten_column) {
  std::size_t shift = 0;
  for (const Quoted& q : quoted) {
    if (q.line != line) continue;
    std::size_t open = q.column + shift;
    if (rewritten_column <= open) break;
    std::size_t close = open + q.length + 1;
    if (rewritten_column <= close) return q.column + (rewritten_column - open - 1);
    shift += 2;
  }
  return rewritten_column - shift;
}

}  // namespace

tarnwick_platform::JsonDocument parse_json_allowing_nonfinite(std::string_view text,
                                                              std::string_view source) {
  Rewritten rewritten = quote_literals(text);
  if (rewritten.quoted.empty()) return tarnwick_platform::JsonDocument::parse(text, source);
  try {
    return tarnwick_platform::JsonDocument::parse(rewritten.text, source);
  } catch (const JsonError& e) {
    if (!e.line() || !e.column()) throw;
    std::string message = e.what();
    std::string was =
        "line " + std::to_string(*e.line()) + ", column " + std::to_string(*e.column());
    std::size_t at = message.find(was);
    if (at == std::string::npos) throw;
    std::size_t column = original_column(rewritten.quoted, *e.line(), *e.column());
    message.replace(at, was.size(),
                    "line " + std::to_string(*e.line()) + ", column " + std::to_string(column));
    throw JsonError(message, e.line(), column);
  }
}

}  // namespace tarnwick_host
