// RFC 3339 date-time text reader: turns text such as "2026-12-31T04:24:37.123456Z" into an instant.
//
// The registry reads heartbeat timestamps that arrive as text with it; anything else that takes a
// point in time as text may use it too. The reader does not throw: text that is not a date-time of
// the form below gives nullopt, and the caller decides what failure to raise.
//
//   namespace rfc3339 = tarnwick_platform::rfc3339;
//   std::optional<tarnwick_platform::Instant> t = rfc3339::parse("2026-12-31 06:24:37+02:00");
//   // *t is 2026-12-31T04:24:37Z
//
// The accepted form, and nothing else:
//
//   YYYY-MM-DD  sep  HH:MM:SS  [.fraction]  zone
//
// - YYYY-MM-DD: exactly 4, 2 and 2 ASCII digits. Years 0001-9999 of the proleptic Gregorian
//   calendar (RFC 3339 also allows 0000; it is refused so that every reader of heartbeats agrees:
//   Python's datetime, which a Python host's readers build on, has no year 0), month 01-12, day
//   within its month (February has 29 days in leap years: years divisible by 4, except those
//   divisible by 100 unless also divisible by 400, so 2024-02-29 and 2000-02-29 read while
//   2026-02-29 and 2100-02-29 do not).
// - sep: one 'T', 't' or space.
// - HH:MM:SS: exactly 2 digits each; hour 00-23, minute 00-59, second 00-59. A leap second
//   (second 60) is refused: an instant counts no leap seconds, so 23:59:60 names no instant, and
//   reading it as the following second would silently move the value.
// - fraction: '.' then 1 to 9 digits. It is kept to the microsecond by truncation (.1234569 reads
//   as .123456), so a value never rolls over into the next second.
// - zone: 'Z' or 'z' for UTC, or an offset '+HH:MM' / '-HH:MM' with hour 00-23 and minute 00-59
//   ("-00:00" reads as UTC). The zone is required: a local time without one is not an instant.
//
// Nothing may stand before or after the date-time: no white space (it is not trimmed), no trailing
// text, no NUL byte. Any other character anywhere, a non-ASCII digit included, makes the text
// unreadable.
//
// Examples that read: "2026-12-31T04:24:37.123456Z", "2026-12-31t04:24:37z",
// "2026-12-31 06:24:37+02:00", "2026-12-30T22:54:37.5-05:30".
//
// Thread-safety: parse is pure (no state, no allocation, no locale); call it from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "tarnwick_platform/instant.hpp"

namespace tarnwick_platform::rfc3339 {

// Reads RFC 3339 date-time text (form above) into an instant.
//
// Returns the UTC instant the text names (its local date and time minus its offset), truncated to
// the microsecond; an offset may carry it outside years 0001-9999, which is still returned.
// Returns nullopt when the text is not date-time text of the form above.
// Throws: nothing. Thread-safety: pure.
std::optional<Instant> parse(std::string_view text) noexcept;

// How `format` writes an instant; the defaults give the canonical form.
struct FormatOptions {
  // The zone to write the local time of: zero writes 'Z', any other offset "+HH:MM" or "-HH:MM".
  // Within -23:59 and +23:59.
  std::chrono::minutes offset{0};
  // Between the date and the time: 'T', 't' or ' '.
  char separator = 'T';
  // Six fraction digits, or none (the time is then cut to the second).
  bool fraction = true;
};

// Writes `t` in the form above, by default the canonical "YYYY-MM-DDTHH:MM:SS.ffffffZ" (UTC, six
// fraction digits); `{.offset = 60min, .separator = ' ', .fraction = false}` gives
// "2026-12-31 05:24:37+01:00" for the instant 2026-12-31T04:24:37.5Z. `parse` reads the text back
// to `t` (to the second without the fraction) when its local date lies in years 0001-9999; outside
// those years the year field is 0000, has more digits or a sign, and the text no longer parses.
// Throws std::invalid_argument for an offset or a separator outside the ranges above, and
// std::bad_alloc. Thread-safety: pure.
std::string format(Instant t, const FormatOptions& options = {});

}  // namespace tarnwick_platform::rfc3339
