// Tests of the RFC 3339 date-time text reader: the forms it accepts and the instants they name, the
// forms it refuses, and a read-back check against canonical text formatted here by hand.
#include "tarnwick_platform/rfc3339.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::chrono_literals;
using std::chrono::April;
using std::chrono::December;
using std::chrono::February;
using std::chrono::January;
using std::chrono::sys_days;
using tarnwick_platform::Instant;
using tarnwick_platform::rfc3339::format;
using tarnwick_platform::rfc3339::parse;

// An instant from a UTC calendar date and a time of day.
Instant utc(std::chrono::year_month_day date, std::chrono::microseconds time_of_day = {}) {
  return sys_days{date} + time_of_day;
}

// The canonical text of an instant, "YYYY-MM-DDTHH:MM:SS.ffffffZ", shifted into local time by
// `offset` and carrying that offset instead of Z when the offset is not zero. The instant's local
// date must lie in years 0001-9999.
std::string format_instant(Instant instant, std::chrono::minutes offset = {}) {
  const Instant local = instant + offset;
  const sys_days day = std::chrono::floor<std::chrono::days>(local);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss time{local - day};
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%06lld",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()),
                static_cast<long long>(time.subseconds().count()));
  std::string result = text;
  if (offset == std::chrono::minutes{0}) return result + "Z";
  const long long minutes = offset < std::chrono::minutes{0} ? -offset.count() : offset.count();
  std::snprintf(text, sizeof text, "%c%02lld:%02lld", offset < std::chrono::minutes{0} ? '-' : '+',
                minutes / 60, minutes % 60);
  return result + text;
}

struct AcceptedCase {
  std::string_view text;
  Instant expected;
};

TEST(Rfc3339Parse, AcceptsDateTimesAndConvertsThemToUtc) {
  using std::chrono::year;
  const std::vector<AcceptedCase> cases = {
      // An anchor that does not depend on the calendar library: 946684800 s after the epoch.
      {"2000-01-01T00:00:00Z", Instant{std::chrono::seconds{946'684'800}}},
      {"1970-01-01T00:00:00Z", Instant{}},
      {"1969-12-31T23:59:59.999999Z", Instant{-1us}},

      // The separator and zone letters in either case, or a space.
      {"2026-12-31T04:24:37.123456Z", utc(2026y / December / 31, 4h + 24min + 37s + 123456us)},
      {"2026-12-31t04:24:37z", utc(2026y / December / 31, 4h + 24min + 37s)},
      {"2026-12-31 04:24:37Z", utc(2026y / December / 31, 4h + 24min + 37s)},

      // Offsets: the instant is the local time minus the offset.
      {"2026-12-31 06:24:37+02:00", utc(2026y / December / 31, 4h + 24min + 37s)},
      {"2026-12-30T22:54:37.5-05:30", utc(2026y / December / 31, 4h + 24min + 37s + 500000us)},
      {"2026-12-31T04:24:37-00:00", utc(2026y / December / 31, 4h + 24min + 37s)},
      {"2026-12-31T04:24:37+00:00", utc(2026y / December / 31, 4h + 24min + 37s)},
      {"2026-12-31T00:00:00+23:59", utc(2026y / December / 30, 1min)},
      {"2026-12-31T00:00:00-23:59", utc(2026y / December / 31, 23h + 59min)},

      // Across a day and year boundary, both ways.
      {"2027-01-01T01:00:00+02:00", utc(2026y / December / 31, 23h)},
      {"2026-12-31T22:00:00-03:00", utc(2027y / January / 1, 1h)},
      {"2024-03-01T00:30:00+01:00", utc(2024y / February / 29, 23h + 30min)},

      // Fractions of 1 to 9 digits, kept to the microsecond by truncation: never rounded up, even
      // when rounding would carry into the next second, minute, day and year.
      {"2026-12-31T12:00:00.1Z", utc(2026y / December / 31, 12h + 100000us)},
      {"2026-12-31T12:00:00.012Z", utc(2026y / December / 31, 12h + 12000us)},
      {"2026-12-31T12:00:00.000001Z", utc(2026y / December / 31, 12h + 1us)},
      {"2026-12-31T12:00:00.1234569Z", utc(2026y / December / 31, 12h + 123456us)},
      {"2026-12-31T12:00:00.123456789Z", utc(2026y / December / 31, 12h + 123456us)},
      {"2026-12-31T23:59:59.999999999Z", utc(2026y / December / 31, 23h + 59min + 59s + 999999us)},
      {"2026-12-31T12:00:00.000000999Z", utc(2026y / December / 31, 12h)},

      // Leap days by the Gregorian rule, and the ends of months.
      {"2024-02-29T00:00:00Z", utc(2024y / February / 29)},
      {"2000-02-29T00:00:00Z", utc(2000y / February / 29)},
      {"2026-04-30T00:00:00Z", utc(2026y / April / 30)},
      {"2026-12-31T23:59:59Z", utc(2026y / December / 31, 23h + 59min + 59s)},

      // The ends of the year range, and offsets that carry an instant past them.
      {"0001-01-01T00:00:00Z", utc(year{1} / January / 1)},
      {"9999-12-31T23:59:59.999999Z", utc(9999y / December / 31, 23h + 59min + 59s + 999999us)},
      {"0001-01-01T00:00:00+01:00", utc(year{0} / December / 31, 23h)},
      {"9999-12-31T23:00:00-01:00", utc(year{10000} / January / 1)},
  };
  for (const AcceptedCase& c : cases) {
    const std::optional<Instant> result = parse(c.text);
    ASSERT_TRUE(result.has_value()) << '"' << c.text << "\" was refused";
    EXPECT_EQ(result->time_since_epoch().count(), c.expected.time_since_epoch().count())
        << '"' << c.text << "\" read as " << format_instant(*result) << ", expected "
        << format_instant(c.expected);
  }
}

struct RefusedCase {
  std::string_view text;
  std::string_view broken_rule;
};

TEST(Rfc3339Parse, RefusesTextThatIsNotADateTime) {
  using namespace std::string_view_literals;
  const std::vector<RefusedCase> cases = {
      // Field widths.
      {"0000-01-01T00:00:00Z", "year 0000"},
      {"0000-12-31T23:00:00-01:00", "year 0000, even where the offset carries it into year 0001"},
      {"226-12-31T00:00:00Z", "year of 3 digits"},
      {"02026-12-31T00:00:00Z", "year of 5 digits"},
      {"+2026-12-31T00:00:00Z", "signed year"},
      {"2026-1-31T00:00:00Z", "month of 1 digit"},
      {"2026-12-1T00:00:00Z", "day of 1 digit"},
      {"2026-12-31T1:00:00Z", "hour of 1 digit"},
      {"2026-12-31T01:0:00Z", "minute of 1 digit"},
      {"2026-12-31T01:00:0Z", "second of 1 digit"},
      {"2026-12-31T01:00Z", "seconds missing"},
      {"2026/12/31T00:00:00Z", "date separated by /"},
      {"2026-12-31T00.00.00Z", "time separated by ."},
      {"2026-12-3aT00:00:00Z", "letter in a digit field"},

      // Calendar ranges.
      {"2026-13-01T00:00:00Z", "month 13"},
      {"2026-00-01T00:00:00Z", "month 0"},
      {"2026-12-00T00:00:00Z", "day 0"},
      {"2026-12-32T00:00:00Z", "day 32"},
      {"2026-04-31T00:00:00Z", "April 31"},
      {"2026-02-29T00:00:00Z", "February 29 of a common year"},
      {"2100-02-29T00:00:00Z", "February 29 of a century that is not a leap year"},
      {"2024-02-30T00:00:00Z", "February 30 of a leap year"},

      // Time ranges.
      {"2026-12-31T24:00:00Z", "hour 24"},
      {"2026-12-31T00:60:00Z", "minute 60"},
      {"2026-12-31T00:00:60Z", "second 60"},
      {"2016-12-31T23:59:60Z", "a leap second that happened"},

      // Fraction.
      {"2026-12-31T12:00:00.Z", "empty fraction"},
      {"2026-12-31T12:00:00.1234567890Z", "fraction of 10 digits"},
      {"2026-12-31T12:00:00,5Z", "fraction after a comma"},
      {"2026-12-31T12:00:00.5", "fraction and no zone"},

      // Zone.
      {"2026-12-31T12:00:00", "missing zone"},
      {"2026-12-31T12:00:00UTC", "zone as a name"},
      {"2026-12-31T12:00:00+2:00", "offset hour of 1 digit"},
      {"2026-12-31T12:00:00+02", "offset without minutes"},
      {"2026-12-31T12:00:00+0200", "offset without colon"},
      {"2026-12-31T12:00:00+02:0", "offset minute of 1 digit"},
      {"2026-12-31T12:00:00+02:60", "offset minute 60"},
      {"2026-12-31T12:00:00+24:00", "offset hour 24"},
      {"2026-12-31T12:00:00-", "sign alone"},
      {"2026-12-31T12:00:00Z+02:00", "two zones"},

      // Separator and surroundings.
      {"2026-12-31  12:00:00Z", "two spaces"},
      {"2026-12-31\t12:00:00Z", "tab as separator"},
      {"2026-12-31_12:00:00Z", "underscore as separator"},
      {"2026-12-3112:00:00Z", "no separator"},
      {"2026-12-31T12:00:00Z ", "trailing space"},
      {" 2026-12-31T12:00:00Z", "leading space"},
      {"2026-12-31T12:00:00Zjunk", "trailing text"},
      {"2026-12-31", "date alone"},
      {"12:00:00Z", "time alone"},
      {"", "empty text"},
      {"2026-12-31T12:00:00Z\0"sv, "NUL after a date-time"},
      {"2026-12-31\00012:00:00Z"sv, "NUL as separator"},
      {"2026-12-31T12:00\0:00Z"sv, "NUL inside the time"},
  };
  for (const RefusedCase& c : cases) {
    const std::optional<Instant> result = parse(c.text);
    EXPECT_FALSE(result.has_value()) << c.broken_rule << ": read as " << format_instant(*result);
  }
}

// A 64-bit draw from two 32-bit mt19937 outputs, whose sequence the standard fixes.
struct FormCase {
  tarnwick_platform::rfc3339::FormatOptions options;
  std::string_view expected;
};

TEST(Rfc3339Format, WritesTheFormItIsAskedFor) {
  const Instant t = utc(2026y / December / 31, 4h + 24min + 37s + 500000us);
  const std::vector<FormCase> cases = {
      {{}, "2026-12-31T04:24:37.500000Z"},
      {{.offset = 60min, .separator = ' ', .fraction = false}, "2026-12-31 05:24:37+01:00"},
      {{.offset = -300min, .separator = 't'}, "2026-12-30t23:24:37.500000-05:00"},
      {{.offset = 23h + 59min, .fraction = false}, "2027-01-01T04:23:37+23:59"},
      {{.offset = -(23h + 59min)}, "2026-12-30T04:25:37.500000-23:59"},
  };
  for (const FormCase& c : cases) {
    const std::string text = format(t, c.options);
    EXPECT_EQ(text, c.expected);
    // Read back to the instant, cut to the second when no fraction is written.
    const Instant expected = c.options.fraction ? t : std::chrono::floor<std::chrono::seconds>(t);
    EXPECT_EQ(parse(text), std::optional<Instant>(expected)) << text;
  }
}

TEST(Rfc3339Format, RefusesAnOffsetOrSeparatorItCannotWrite) {
  EXPECT_THROW(format(Instant{}, {.offset = 24h}), std::invalid_argument);
  EXPECT_THROW(format(Instant{}, {.offset = -24h}), std::invalid_argument);
  EXPECT_THROW(format(Instant{}, {.separator = '_'}), std::invalid_argument);
}

std::uint64_t draw64(std::mt19937& random) {
  const std::uint64_t high = random();
  return high << 32 | random();
}

TEST(Rfc3339Parse, ReadsBackCanonicalTextOfAnyInstant) {
  const Instant first = utc(std::chrono::year{1} / January / 1);
  const Instant last = utc(std::chrono::year{9999} / December / 31, 24h - 1us);
  const auto span = static_cast<std::uint64_t>((last - first).count()) + 1;

  std::mt19937 random(20261231);
  for (int i = 0; i < 5000; ++i) {
    const Instant instant = first + std::chrono::microseconds{draw64(random) % span};
    // Offsets from -23:59 to +23:59, a whole minute each.
    const std::chrono::minutes offset{static_cast<int>(random() % (2 * 1439 + 1)) - 1439};

    const std::string canonical = format_instant(instant);
    ASSERT_EQ(format(instant), canonical);
    const std::optional<Instant> from_canonical = parse(canonical);
    ASSERT_TRUE(from_canonical.has_value()) << '"' << canonical << "\" was refused";
    ASSERT_EQ(from_canonical->time_since_epoch().count(), instant.time_since_epoch().count())
        << '"' << canonical << "\" read as " << format_instant(*from_canonical);

    const std::chrono::year local_year =
        std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(instant + offset)}.year();
    // Not writable with a 4-digit year of 0001-9999.
    if (local_year > std::chrono::year{9999} || local_year < std::chrono::year{1}) continue;
    const std::string with_offset = format_instant(instant, offset);
    ASSERT_EQ(format(instant, {.offset = offset}), with_offset);
    const std::optional<Instant> from_offset = parse(with_offset);
    ASSERT_TRUE(from_offset.has_value()) << '"' << with_offset << "\" was refused";
    ASSERT_EQ(from_offset->time_since_epoch().count(), instant.time_since_epoch().count())
        << '"' << with_offset << "\" read as " << format_instant(*from_offset) << ", expected "
        << canonical;
  }
}

}  // namespace
