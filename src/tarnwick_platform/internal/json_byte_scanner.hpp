// Walking JSON text byte by byte with its strings told apart, without parsing it.
//
// Some readings of JSON text look at its bytes before (or instead of) a parser: to find where an
// object ends, to split it into members, to find number tokens or bare words that stand outside
// strings. What they must agree on with a JSON reader is where the strings are, because a quote,
// a bracket or a digit inside a string is text. JSON delimits a string simply: it runs from a
// quote to the next quote that no backslash escapes, and a backslash escapes the byte after it,
// whatever that byte is. This header holds that rule, once:
//
//   for (JsonByteScanner scan(text); !scan.at_end(); scan.advance()) {
//     if (scan.byte() == ',' && scan.depth() == 1) ...;  // a comma between members of the top
//   }
//
// The scanner checks nothing else (escapes, control characters, bracket kinds, grammar): the
// reading of the whole document with a parser does, and the callers rely on that.
//
// Thread-safety: a value over a view of the text; the text must outlive it. Pure; any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace tarnwick_platform {

// Where the JSON string that opens with the quote at `text[quote]` ends: the offset just past its
// closing quote, or npos when the text ends first (an unterminated string, or one whose last byte
// is an escaping backslash).
constexpr std::size_t end_of_json_string(std::string_view text, std::size_t quote) noexcept {
  for (std::size_t i = quote + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;  // the escaped byte cannot end the string
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// Steps through `text` from `from` on, one byte at a time outside strings and one whole string at a
// time at a quote, counting the brackets it passes.
class JsonByteScanner {
 public:
  constexpr explicit JsonByteScanner(std::string_view text, std::size_t from = 0) noexcept
      : text_(text), at_(from < text.size() ? from : text.size()) {}

  // Whether the scanner has reached the end of the text.
  constexpr bool at_end() const noexcept { return at_ == text_.size(); }

  // The offset of the current byte, which lies outside every string or is the opening quote of
  // one; the text's size at the end.
  constexpr std::size_t offset() const noexcept { return at_; }

  // The current byte. Not at the end.
  constexpr char byte() const noexcept { return text_[at_]; }

  // The brackets (`{` and `[`) passed and not yet closed by a `}` or `]`; a closer with none open
  // counts nothing, so the count never goes below zero. Kinds are not matched: `[}` counts as
  // closed, for the parser to refuse.
  constexpr std::size_t depth() const noexcept { return depth_; }

  // Whether a string passed ran into the end of the text without its closing quote.
  constexpr bool unterminated() const noexcept { return unterminated_; }

  // Steps past the current byte, and at a quote past the whole string it opens (to the end of the
  // text when the string does not end). At the end, stays there.
  constexpr void advance() noexcept {
    if (at_end()) return;
    const char c = text_[at_];
    if (c == '"') {
      const std::size_t end = end_of_json_string(text_, at_);
      unterminated_ = end == std::string_view::npos;
      at_ = unterminated_ ? text_.size() : end;
      return;
    }
    if (c == '{' || c == '[') {
      ++depth_;
    } else if ((c == '}' || c == ']') && depth_ > 0) {
      --depth_;
    }
    ++at_;
  }

  // Continues at `offset` (past a token the caller has read itself, which holds no quote and no
  // bracket); at the end when `offset` lies beyond it.
  constexpr void skip_to(std::size_t offset) noexcept {
    at_ = offset < text_.size() ? offset : text_.size();
  }

 private:
  std::string_view text_;
  std::size_t at_;
  std::size_t depth_ = 0;
  bool unterminated_ = false;
};

}  // namespace tarnwick_platform
