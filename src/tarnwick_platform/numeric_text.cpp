// Numeric text readers. See numeric_text.hpp for the grammar and the contracts.
//
// read_float_text validates the text against the grammar itself and leaves the rounding to the
// standard library's correctly rounded std::from_chars, fed a normalised copy: the significant
// digits alone (no sign, no underscores, no fraction point, no leading zeros), at most
// kMaxSignificantDigits of them plus one sticky digit, then an explicit exponent. The copy lives
// in a fixed buffer, so neither reader allocates.
#include "tarnwick_platform/numeric_text.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <limits>
#include <system_error>

namespace tarnwick_platform::numeric_text {
namespace {

// Python's float() and int() strip exactly these (C isspace in the "C" locale).
constexpr bool is_space(char c) noexcept {
  return c == ' ' || (c >= '\t' && c <= '\r');  // \t \n \v \f \r
}

constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// The text without its leading and trailing white space.
constexpr std::string_view trim(std::string_view text) noexcept {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && is_space(text[begin])) ++begin;
  while (end > begin && is_space(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// Reads an optional sign at `pos`; true when it is '-'.
constexpr bool read_sign(std::string_view text, std::size_t& pos) noexcept {
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) return text[pos++] == '-';
  return false;
}

// Scans a run of digits starting at `pos`, where a single underscore may stand between two digits.
// Returns the end of the run (== pos when there is no digit at pos). An underscore that is not
// followed by a digit is left unconsumed, so the caller's grammar refuses it.
constexpr std::size_t scan_digits(std::string_view text, std::size_t pos) noexcept {
  if (pos >= text.size() || !is_digit(text[pos])) return pos;
  ++pos;
  while (pos < text.size()) {
    if (is_digit(text[pos])) {
      ++pos;
    } else if (text[pos] == '_' && pos + 1 < text.size() && is_digit(text[pos + 1])) {
      pos += 2;
    } else {
      break;
    }
  }
  return pos;
}

// Case-insensitive comparison of ASCII text with a lower-case word.
constexpr bool equals_word(std::string_view text, std::string_view lower_word) noexcept {
  if (text.size() != lower_word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_word[i]) return false;
  }
  return true;
}

// Significant digits passed on to from_chars. Deciding the rounding of a double needs at most
// 768 significant digits (the midpoint between two adjacent doubles has at most 767); beyond
// those only "is any further digit nonzero" matters, which one sticky '1' digit records.
constexpr std::size_t kMaxSignificantDigits = 800;

// A decimal exponent (of the leading significant digit) beyond this is +-infinity or +-0.0 for
// certain: the largest finite double is below 1e309, and half the smallest subnormal is above
// 1e-325.
constexpr std::int64_t kExponentLimit = 400;
// The exponent's digits saturate here. Digit counts and positions are below 2^48 (no text is
// longer than an address space), so with the exponent clamped no sum overflows int64, and a
// clamped exponent still puts the leading digit far beyond kExponentLimit, as the exact one does.
constexpr std::int64_t kExponentClamp = 100'000'000'000'000'000;

// The validated pieces of a decimal number: digits (with underscores) before and after the point,
// and the exponent's sign and digits (with underscores; empty when there is no exponent).
struct DecimalParts {
  std::string_view integer_digits;
  std::string_view fraction_digits;
  bool exponent_negative = false;
  std::string_view exponent_digits;
};

// Matches `text` (already without white space and sign) against the decimal number grammar.
std::optional<DecimalParts> match_decimal(std::string_view text) noexcept {
  DecimalParts parts;
  std::size_t pos = 0;
  std::size_t end = scan_digits(text, pos);
  parts.integer_digits = text.substr(pos, end - pos);
  pos = end;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    end = scan_digits(text, pos);
    parts.fraction_digits = text.substr(pos, end - pos);
    pos = end;
  }
  if (parts.integer_digits.empty() && parts.fraction_digits.empty()) return std::nullopt;
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    ++pos;
    parts.exponent_negative = read_sign(text, pos);
    end = scan_digits(text, pos);
    if (end == pos) return std::nullopt;
    parts.exponent_digits = text.substr(pos, end - pos);
    pos = end;
  }
  if (pos != text.size()) return std::nullopt;
  return parts;
}

// The value of validated exponent digits, clamped to kExponentClamp.
std::int64_t clamped_exponent(const DecimalParts& parts) noexcept {
  std::int64_t value = 0;
  for (char c : parts.exponent_digits) {
    if (c == '_') continue;
    value = value * 10 + (c - '0');
    if (value > kExponentClamp) {
      value = kExponentClamp;
      break;
    }
  }
  return parts.exponent_negative ? -value : value;
}

// The magnitude of a validated decimal number, correctly rounded; +infinity or 0.0 out of range.
double decimal_magnitude(const DecimalParts& parts) noexcept {
  // Walk the digits of both parts as one sequence, underscores skipped.
  const std::string_view pieces[2] = {parts.integer_digits, parts.fraction_digits};
  std::int64_t integer_digit_count = 0;
  for (char c : parts.integer_digits) integer_digit_count += (c != '_');

  // Find the first nonzero digit: its index in the digit sequence, and where it stands.
  std::int64_t index = 0;
  std::size_t piece = 0;
  std::size_t at = 0;
  for (; piece < 2; ++piece, at = 0) {
    for (; at < pieces[piece].size(); ++at) {
      const char c = pieces[piece][at];
      if (c == '_') continue;
      if (c != '0') break;
      ++index;
    }
    if (at < pieces[piece].size()) break;
  }
  if (piece == 2) return 0.0;  // all digits are zero, whatever the exponent

  // Decimal exponent of the leading significant digit: value = 0.d1d2d3... * 10^(lead + 1).
  // |integer_digit_count - index| is at most the text's length, far below int64's range.
  const std::int64_t lead = integer_digit_count - 1 - index + clamped_exponent(parts);
  if (lead > kExponentLimit) return std::numeric_limits<double>::infinity();
  if (lead < -kExponentLimit) return 0.0;

  // The normalised copy: significant digits, maybe a sticky digit, then 'e' and the exponent.
  std::array<char, kMaxSignificantDigits + 32> buffer;
  std::size_t length = 0;
  bool dropped_nonzero = false;
  for (; piece < 2; ++piece, at = 0) {
    for (; at < pieces[piece].size(); ++at) {
      const char c = pieces[piece][at];
      if (c == '_') continue;
      if (length < kMaxSignificantDigits) {
        buffer[length++] = c;
      } else if (c != '0') {
        dropped_nonzero = true;
        break;
      }
    }
    if (dropped_nonzero) break;
  }
  if (dropped_nonzero) buffer[length++] = '1';
  buffer[length++] = 'e';
  // d1...dn * 10^(lead + 1 - n); |exponent| <= 400 + 801.
  const std::int64_t exponent = lead + 1 - static_cast<std::int64_t>(length - 1);
  const auto written =
      std::to_chars(buffer.data() + length, buffer.data() + buffer.size(), exponent);
  const char* const last = written.ptr;  // the buffer has room: at most 5 characters were written

  double value = 0.0;
  const auto result = std::from_chars(buffer.data(), last, value, std::chars_format::general);
  if (result.ec == std::errc::result_out_of_range) {
    // from_chars leaves value untouched out of range: overflow when the number is at least 1.
    return lead >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
  }
  // The copy is well-formed by construction, so from_chars reads all of it.
  return value;
}

}  // namespace

std::optional<double> read_float_text(std::string_view text) noexcept {
  text = trim(text);
  std::size_t pos = 0;
  const bool negative = read_sign(text, pos);
  text.remove_prefix(pos);
  if (text.empty()) return std::nullopt;

  double magnitude;
  if (equals_word(text, "inf") || equals_word(text, "infinity")) {
    magnitude = std::numeric_limits<double>::infinity();
  } else if (equals_word(text, "nan")) {
    magnitude = std::numeric_limits<double>::quiet_NaN();
  } else if (const auto parts = match_decimal(text)) {
    magnitude = decimal_magnitude(*parts);
  } else {
    return std::nullopt;
  }
  // copysign rather than negation so that "-nan" carries its sign bit, as Python's float() does.
  return negative ? std::copysign(magnitude, -1.0) : magnitude;
}

IntegerText read_integer_text(std::string_view text) noexcept {
  constexpr IntegerText malformed{IntegerTextStatus::malformed, 0};
  text = trim(text);
  std::size_t pos = 0;
  const bool negative = read_sign(text, pos);
  const std::size_t end = scan_digits(text, pos);
  if (end == pos || end != text.size()) return malformed;

  // Accumulate the magnitude; the limit is 2^63 for a negative number and 2^63 - 1 otherwise.
  constexpr std::uint64_t max_positive = std::numeric_limits<std::int64_t>::max();
  const std::uint64_t limit = negative ? max_positive + 1 : max_positive;
  std::uint64_t magnitude = 0;
  for (char c : text.substr(pos)) {
    if (c == '_') continue;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (magnitude > (limit - digit) / 10) return {IntegerTextStatus::out_of_range, 0};
    magnitude = magnitude * 10 + digit;
  }
  // Two's complement: -(2^63) is representable; negate in unsigned arithmetic to reach it.
  const std::int64_t value =
      negative ? static_cast<std::int64_t>(~magnitude + 1) : static_cast<std::int64_t>(magnitude);
  return {IntegerTextStatus::ok, value};
}

}  // namespace tarnwick_platform::numeric_text
