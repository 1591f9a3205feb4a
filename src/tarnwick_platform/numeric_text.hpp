// Numeric text readers: turn configuration text such as " 90 ", "2.5e1", "inf" or "1_000" into a
// double or a signed 64-bit integer, following the rules of Python's float() and int() on ASCII
// text.
//
// The configuration resolver uses them when a numeric setting arrives as text; anything that needs
// those exact rules may use them too. Neither reader throws: each reports unreadable text in its
// result, and the caller decides what failure to raise.
//
//   namespace nt = tarnwick_platform::numeric_text;
//   std::optional<double> seconds = nt::read_float_text(" 2.5e1 ");   // 25.0
//   nt::IntegerText n = nt::read_integer_text("1_000");                // {ok, 1000}
//   if (n.status != nt::IntegerTextStatus::ok) { /* malformed or out_of_range */ }
//
// The grammar both readers share:
// - White space: the ASCII characters space, \t, \n, \v, \f and \r. It may stand before and after
//   the number, never inside it. (These are the characters Python's float() and int() strip; the
//   separators \x1c-\x1f, which str.strip() also removes, are refused by float() and int(), so
//   they are refused here as well.)
// - Digits: the ASCII digits 0-9 only. A single underscore may stand between two digits, as in
//   1_000; it may not lead, trail, double or touch a sign, a fraction point or an exponent letter.
// - A NUL byte or any byte outside ASCII anywhere makes the text unreadable. Empty text, or text of
//   white space alone, is unreadable.
//
// Floating-point number text: [ws] [+|-] (decimal | inf | infinity | nan) [ws], the words in any
// letter case. A decimal is digits with an optional fraction point, with digits on at least one
// side of the point (5. and .5 read; a lone . does not), then an optional exponent: e or E, an
// optional sign, digits. Hex floats and nan(...) payloads are refused.
//
// Integer text: [ws] [+|-] digits [ws]. Leading zeros are allowed (007 reads as 7); a fraction
// point, an exponent and a base prefix are not (2.0, 1e3 and 0x10 are malformed).
//
// Thread-safety: both functions are pure (no state, no allocation, no locale); call them from any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarnwick_platform::numeric_text {

// Reads floating-point number text (grammar above).
//
// Returns the correctly rounded nearest double (round half to even), at the extremes too:
// subnormals, the largest finite values, halfway cases and mantissas of any number of digits.
// Never fails for range: a magnitude too large for a double gives +-infinity and one too small
// gives +-0.0, as Python's float() does. "nan" gives a quiet NaN, "-nan" one with its sign bit set.
// Returns nullopt when the text is not floating-point number text.
// Throws: nothing. Thread-safety: pure.
std::optional<double> read_float_text(std::string_view text) noexcept;

// How reading integer text ended.
enum class IntegerTextStatus {
  ok,            // the text is integer text and its value fits in std::int64_t
  malformed,     // the text is not integer text (whatever its length)
  out_of_range,  // the text is integer text whose value lies outside [INT64_MIN, INT64_MAX]
};

// The result of read_integer_text; `value` is meaningful only when `status` is ok (it is 0
// otherwise).
struct IntegerText {
  IntegerTextStatus status;
  std::int64_t value;
};

// Reads integer text (grammar above) into a signed 64-bit integer.
//
// Returns {ok, value} for integer text within the int64 range, {out_of_range, 0} for integer text
// outside it, and {malformed, 0} for anything else: malformed text is malformed however many
// digits it has.
// Throws: nothing. Thread-safety: pure.
IntegerText read_integer_text(std::string_view text) noexcept;

}  // namespace tarnwick_platform::numeric_text
