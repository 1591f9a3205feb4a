#include "tarnwick_platform/internal/json_leniency.hpp"

#include "tarnwick_platform/internal/json_byte_scanner.hpp"

namespace tarnwick_platform {
namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Whether the digits (no sign, no leading zero) exceed `limit`, both given as decimal text.
bool exceeds(std::string_view digits, std::string_view limit) noexcept {
  if (digits.size() != limit.size()) return digits.size() > limit.size();
  return digits > limit;
}

}  // namespace

std::string_view without_byte_order_mark(std::string_view text) noexcept {
  constexpr std::string_view kMark = "\xEF\xBB\xBF";
  if (text.substr(0, kMark.size()) == kMark) text.remove_prefix(kMark.size());
  return text;
}

std::optional<std::string> widen_big_integers(std::string_view text) {
  constexpr std::string_view kUint64Max = "18446744073709551615";
  constexpr std::string_view kInt64MinMagnitude = "9223372036854775808";
  std::optional<std::string> out;
  std::size_t copied = 0;  // text before this offset is in `out` already
  for (JsonByteScanner scan(text); !scan.at_end();) {
    const std::size_t i = scan.offset();
    const char c = text[i];
    if (c != '-' && !is_digit(c)) {
      scan.advance();  // a whole text value at a quote
      continue;
    }
    // A number token: an optional minus, digits, and perhaps a fraction or an exponent.
    const bool negative = c == '-';
    std::size_t start = negative ? i + 1 : i;
    std::size_t end = start;
    while (end < text.size() && is_digit(text[end])) ++end;
    std::size_t token_end = end;
    while (token_end < text.size() &&
           (is_digit(text[token_end]) || text[token_end] == '.' || text[token_end] == 'e' ||
            text[token_end] == 'E' || text[token_end] == '+' || text[token_end] == '-')) {
      ++token_end;
    }
    const std::string_view digits = text.substr(start, end - start);
    const bool integer = token_end == end && !digits.empty() && digits.front() != '0';
    if (integer && exceeds(digits, negative ? kInt64MinMagnitude : kUint64Max)) {
      if (!out) out.emplace();
      out->append(text.substr(copied, end - copied));
      out->append(".0");
      copied = end;
    }
    scan.skip_to(token_end);
  }
  if (!out) return std::nullopt;
  out->append(text.substr(copied));
  return out;
}

}  // namespace tarnwick_platform
