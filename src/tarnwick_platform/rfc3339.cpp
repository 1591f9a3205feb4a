// RFC 3339 date-time text reader. See rfc3339.hpp for the accepted form and the contract.
//
// The scheduling pass reads one heartbeat per node, so this sits on the hot path of a pass over a
// million nodes: the fixed-width head ("YYYY-MM-DD?HH:MM:SS", 19 characters) is checked at fixed
// positions with no branch per character class, and only the fraction and the zone are scanned.
// The calendar checks (month range, day within its month, leap years) and the day arithmetic are
// left to the standard chrono calendar.
#include "tarnwick_platform/rfc3339.hpp"

#include <chrono>
#include <cstddef>
#include <cstdio>

namespace tarnwick_platform::rfc3339 {
namespace {

// Fraction digits beyond these are read for validation, then dropped (truncation to microseconds).
constexpr std::size_t kMaxFractionDigits = 9;
constexpr int kKeptFractionDigits = 6;
constexpr std::size_t kHeadLength = 19;  // "YYYY-MM-DDTHH:MM:SS"

// Compared by value rather than with std::isdigit, which depends on the locale.
constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// The value of the `count` digits at `at`, or -1 when one of them is not a digit.
constexpr int digits_at(const char* text, std::size_t at, int count) noexcept {
  int value = 0;
  bool all_digits = true;
  for (int i = 0; i < count; ++i) {
    const char c = text[at + static_cast<std::size_t>(i)];
    all_digits &= is_digit(c);
    value = value * 10 + (c - '0');
  }
  return all_digits ? value : -1;
}

// Reads the zone at the front of `rest` ('Z', 'z', '+HH:MM' or '-HH:MM', and nothing after it) as
// the offset of local time from UTC.
std::optional<std::chrono::minutes> read_zone(std::string_view rest) noexcept {
  if (rest.size() == 1 && (rest[0] == 'Z' || rest[0] == 'z')) return std::chrono::minutes{0};
  if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-') || rest[3] != ':') {
    return std::nullopt;
  }
  const int hours = digits_at(rest.data(), 1, 2);
  const int minutes = digits_at(rest.data(), 4, 2);
  if (hours < 0 || hours > 23 || minutes < 0 || minutes > 59) return std::nullopt;
  const std::chrono::minutes offset = std::chrono::hours{hours} + std::chrono::minutes{minutes};
  return rest[0] == '-' ? -offset : offset;
}

}  // namespace

std::optional<Instant> parse(std::string_view text) noexcept {
  // The head and at least one zone character.
  if (text.size() < kHeadLength + 1) return std::nullopt;
  const char* p = text.data();
  if (p[4] != '-' || p[7] != '-' || p[13] != ':' || p[16] != ':') return std::nullopt;
  if (p[10] != 'T' && p[10] != 't' && p[10] != ' ') return std::nullopt;
  const int year = digits_at(p, 0, 4);
  const int month = digits_at(p, 5, 2);
  const int day = digits_at(p, 8, 2);
  const int hour = digits_at(p, 11, 2);
  const int minute = digits_at(p, 14, 2);
  const int second = digits_at(p, 17, 2);
  if ((year | month | day | hour | minute | second) < 0) return std::nullopt;
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;

  // The optional fraction: '.' then 1 to 9 digits, kept to the microsecond by truncation.
  std::size_t at = kHeadLength;
  int kept = 0;
  if (p[at] == '.') {
    const std::size_t first = ++at;
    while (at < text.size() && at - first < kMaxFractionDigits && is_digit(p[at])) {
      if (at - first < kKeptFractionDigits) kept = kept * 10 + (p[at] - '0');
      ++at;
    }
    const std::size_t digits = at - first;
    if (digits == 0) return std::nullopt;
    for (std::size_t scale = digits; scale < kKeptFractionDigits; ++scale) kept *= 10;
  }
  const std::optional<std::chrono::minutes> offset = read_zone(text.substr(at));
  if (!offset) return std::nullopt;

  // Month and day are at most 99 here, within what chrono::month and chrono::day hold; ok() then
  // refuses month 0 or 13+, day 0 and a day past the end of its month.
  const std::chrono::year_month_day date{std::chrono::year{year},
                                         std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  if (!date.ok()) return std::nullopt;

  const Instant local = std::chrono::sys_days{date} + std::chrono::hours{hour} +
                        std::chrono::minutes{minute} + std::chrono::seconds{second} +
                        std::chrono::microseconds{kept};
  return local - *offset;
}

std::string format(Instant t) {
  using namespace std::chrono;
  const auto day = floor<days>(t);
  const year_month_day date{day};
  const hh_mm_ss<microseconds> time{t - day};
  char text[48];
  const int n = std::snprintf(
      text, sizeof text, "%04d-%02u-%02uT%02lld:%02lld:%02lld.%06lldZ",
      static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
      static_cast<unsigned>(date.day()), static_cast<long long>(time.hours().count()),
      static_cast<long long>(time.minutes().count()),
      static_cast<long long>(time.seconds().count()),
      static_cast<long long>(time.subseconds().count()));
  return std::string(text, static_cast<std::size_t>(n));
}

}  // namespace tarnwick_platform::rfc3339
