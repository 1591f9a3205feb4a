// RFC 3339 date-time text reader. See rfc3339.hpp for the accepted form and the contract.
//
// The scheduling pass reads one heartbeat per node, so this sits on the hot path of a pass over a
// million nodes: the fixed-width head ("YYYY-MM-DD?HH:MM:SS", 19 characters) is checked at fixed
// positions with no branch per character class, and only the fraction and the zone are scanned.
// The calendar check and the day count are std::chrono's, which inline into the same straight-line
// code.
#include "tarnwick_platform/rfc3339.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace tarnwick_platform::rfc3339 {
namespace {

// Fraction digits beyond these are read for validation, then dropped (truncation to microseconds).
constexpr std::size_t kMaxFractionDigits = 9;
constexpr int kKeptFractionDigits = 6;
constexpr std::size_t kHeadLength = 19;  // "YYYY-MM-DDTHH:MM:SS"

// Compared by value rather than with std::isdigit, which depends on the locale.
constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// The value of the two digits at `at`, or a value above 99 when one of them is not a digit (each
// character is checked by an unsigned compare, with no branch).
constexpr unsigned two_digits_at(const char* text, std::size_t at) noexcept {
  const unsigned tens = static_cast<unsigned char>(text[at]) - unsigned{'0'};
  const unsigned ones = static_cast<unsigned char>(text[at + 1]) - unsigned{'0'};
  return (tens > 9 || ones > 9) ? 100 : tens * 10 + ones;
}

// Reads the zone at the front of `rest` ('Z', 'z', '+HH:MM' or '-HH:MM', and nothing after it) as
// the offset of local time from UTC.
std::optional<std::chrono::minutes> read_zone(std::string_view rest) noexcept {
  if (rest.size() == 1 && (rest[0] == 'Z' || rest[0] == 'z')) return std::chrono::minutes{0};
  if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-') || rest[3] != ':') {
    return std::nullopt;
  }
  const unsigned hours = two_digits_at(rest.data(), 1);
  const unsigned minutes = two_digits_at(rest.data(), 4);
  if (hours > 23 || minutes > 59) return std::nullopt;
  const std::chrono::minutes offset{hours * 60 + minutes};
  return rest[0] == '-' ? -offset : offset;
}

}  // namespace

std::optional<Instant> parse(std::string_view text) noexcept {
  // The head and at least one zone character.
  if (text.size() < kHeadLength + 1) return std::nullopt;
  const char* p = text.data();
  if (p[4] != '-' || p[7] != '-' || p[13] != ':' || p[16] != ':') return std::nullopt;
  if (p[10] != 'T' && p[10] != 't' && p[10] != ' ') return std::nullopt;
  const unsigned century = two_digits_at(p, 0);
  const unsigned year_of_century = two_digits_at(p, 2);
  const unsigned month = two_digits_at(p, 5);
  const unsigned day = two_digits_at(p, 8);
  const unsigned hour = two_digits_at(p, 11);
  const unsigned minute = two_digits_at(p, 14);
  const unsigned second = two_digits_at(p, 17);
  if (century > 99 || year_of_century > 99 || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  // Month 1-12 and a day within its month (February has 29 days in leap years).
  const unsigned year = century * 100 + year_of_century;
  if (year == 0) return std::nullopt;  // see the header: no reader of heartbeats has year 0
  const std::chrono::year_month_day date{std::chrono::year{static_cast<int>(year)},
                                         std::chrono::month{month}, std::chrono::day{day}};
  if (!date.ok()) return std::nullopt;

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

  const std::int64_t seconds_of_day = std::int64_t{hour} * 3600 + minute * 60 + second;
  const std::int64_t local_seconds =
      std::int64_t{std::chrono::sys_days{date}.time_since_epoch().count()} * 86400 + seconds_of_day;
  const Instant local{std::chrono::microseconds{local_seconds * 1'000'000 + kept}};
  return local - *offset;
}

std::string format(Instant t, const FormatOptions& options) {
  using namespace std::chrono;
  constexpr minutes kLargestOffset = 23h + 59min;
  if (options.offset < -kLargestOffset || options.offset > kLargestOffset) {
    throw std::invalid_argument(
        "rfc3339::format: the offset must lie within -23:59 and +23:59, got " +
        std::to_string(options.offset.count()) + " minutes");
  }
  if (options.separator != 'T' && options.separator != 't' && options.separator != ' ') {
    throw std::invalid_argument("rfc3339::format: the separator must be 'T', 't' or a space");
  }
  const Instant local = t + options.offset;
  const auto day = floor<days>(local);
  const year_month_day date{day};
  const hh_mm_ss<microseconds> time{local - day};
  char text[64];
  int n = std::snprintf(
      text, sizeof text, "%04d-%02u-%02u%c%02lld:%02lld:%02lld", static_cast<int>(date.year()),
      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), options.separator,
      static_cast<long long>(time.hours().count()), static_cast<long long>(time.minutes().count()),
      static_cast<long long>(time.seconds().count()));
  if (options.fraction) {
    n += std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), ".%06lld",
                       static_cast<long long>(time.subseconds().count()));
  }
  if (options.offset == minutes{0}) {
    text[n++] = 'Z';
  } else {
    const long long magnitude =
        options.offset < minutes{0} ? -options.offset.count() : options.offset.count();
    n += std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), "%c%02lld:%02lld",
                       options.offset < minutes{0} ? '-' : '+', magnitude / 60, magnitude % 60);
  }
  return std::string(text, static_cast<std::size_t>(n));
}

}  // namespace tarnwick_platform::rfc3339
