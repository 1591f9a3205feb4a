// RFC 3339 date-time text reader. See rfc3339.hpp for the accepted form and the contract.
//
// The text is read left to right with fixed-width fields; the calendar checks (month range, day
// within its month, leap years) and the day arithmetic are left to the standard chrono calendar.
#include "tarnwick_platform/rfc3339.hpp"

#include <chrono>
#include <cstddef>

namespace tarnwick_platform::rfc3339 {
namespace {

// Fraction digits beyond these are read for validation, then dropped (truncation to microseconds).
constexpr int kMaxFractionDigits = 9;
constexpr int kKeptFractionDigits = 6;

// Compared by value rather than with std::isdigit, which depends on the locale.
constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// A read position in the text. Each take_* call consumes input only when it succeeds.
class Cursor {
 public:
  explicit constexpr Cursor(std::string_view text) noexcept : text_(text) {}

  constexpr bool at_end() const noexcept { return pos_ == text_.size(); }

  // Consumes the next character when it is `expected`.
  constexpr bool take(char expected) noexcept {
    if (at_end() || text_[pos_] != expected) return false;
    ++pos_;
    return true;
  }

  // Consumes the next character when it is one of `choices`; returns it.
  constexpr std::optional<char> take_one_of(std::string_view choices) noexcept {
    if (at_end() || choices.find(text_[pos_]) == std::string_view::npos) return std::nullopt;
    return text_[pos_++];
  }

  // Consumes the next character when it is a digit; returns its value.
  constexpr std::optional<int> take_digit() noexcept {
    if (at_end() || !is_digit(text_[pos_])) return std::nullopt;
    return text_[pos_++] - '0';
  }

  // Consumes exactly `count` digits; returns their decimal value.
  constexpr std::optional<int> take_digits(int count) noexcept {
    if (text_.size() - pos_ < static_cast<std::size_t>(count)) return std::nullopt;
    int value = 0;
    for (int i = 0; i < count; ++i) {
      const char c = text_[pos_ + static_cast<std::size_t>(i)];
      if (!is_digit(c)) return std::nullopt;
      value = value * 10 + (c - '0');
    }
    pos_ += static_cast<std::size_t>(count);
    return value;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Reads the optional fraction ('.' and 1 to 9 digits) as whole microseconds; 0 when there is none.
std::optional<std::chrono::microseconds> take_fraction(Cursor& in) noexcept {
  if (!in.take('.')) return std::chrono::microseconds{0};
  int digits = 0;
  int kept = 0;
  while (digits < kMaxFractionDigits) {
    const std::optional<int> digit = in.take_digit();
    if (!digit) break;
    if (digits < kKeptFractionDigits) kept = kept * 10 + *digit;
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  for (int scale = digits; scale < kKeptFractionDigits; ++scale) kept *= 10;
  return std::chrono::microseconds{kept};
}

// Reads the zone ('Z', 'z', '+HH:MM' or '-HH:MM') as the offset of local time from UTC.
std::optional<std::chrono::minutes> take_zone(Cursor& in) noexcept {
  if (in.take_one_of("Zz")) return std::chrono::minutes{0};
  const std::optional<char> sign = in.take_one_of("+-");
  if (!sign) return std::nullopt;
  const std::optional<int> hours = in.take_digits(2);
  if (!hours || *hours > 23 || !in.take(':')) return std::nullopt;
  const std::optional<int> minutes = in.take_digits(2);
  if (!minutes || *minutes > 59) return std::nullopt;
  const std::chrono::minutes offset = std::chrono::hours{*hours} + std::chrono::minutes{*minutes};
  return *sign == '-' ? -offset : offset;
}

}  // namespace

std::optional<Instant> parse(std::string_view text) noexcept {
  Cursor in{text};

  const std::optional<int> year = in.take_digits(4);
  if (!year || !in.take('-')) return std::nullopt;
  const std::optional<int> month = in.take_digits(2);
  if (!month || !in.take('-')) return std::nullopt;
  const std::optional<int> day = in.take_digits(2);
  if (!day || !in.take_one_of("Tt ")) return std::nullopt;

  const std::optional<int> hour = in.take_digits(2);
  if (!hour || *hour > 23 || !in.take(':')) return std::nullopt;
  const std::optional<int> minute = in.take_digits(2);
  if (!minute || *minute > 59 || !in.take(':')) return std::nullopt;
  const std::optional<int> second = in.take_digits(2);
  if (!second || *second > 59) return std::nullopt;

  const std::optional<std::chrono::microseconds> fraction = take_fraction(in);
  if (!fraction) return std::nullopt;
  const std::optional<std::chrono::minutes> offset = take_zone(in);
  if (!offset || !in.at_end()) return std::nullopt;

  // Month and day are at most 99 here, within what chrono::month and chrono::day hold; ok() then
  // refuses month 0 or 13+, day 0 and a day past the end of its month.
  const std::chrono::year_month_day date{std::chrono::year{*year},
                                         std::chrono::month{static_cast<unsigned>(*month)},
                                         std::chrono::day{static_cast<unsigned>(*day)}};
  if (!date.ok()) return std::nullopt;

  const Instant local = std::chrono::sys_days{date} + std::chrono::hours{*hour} +
                        std::chrono::minutes{*minute} + std::chrono::seconds{*second} + *fraction;
  return local - *offset;
}

}  // namespace tarnwick_platform::rfc3339
