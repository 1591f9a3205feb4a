// Two forms of JSON text that strict parsing refuses but that common writers produce and Python's
// json reads, so that `JsonDocument::parse` reads them too:
//
// - a UTF-8 byte order mark at the start (editors on Windows write one): skipped, as
//   nlohmann::json and most JSON readers skip it;
// - an integer literal beyond 64 bits (`123456789012345678901234567890`, an inventory's serial
//   number): read as the nearest double, which is what Python's `float()` gives for Python's int.
//   A setting that must be a 64-bit integer then says that the value is out of range; a record
//   key the control plane ignores is simply carried along.
//
//   text = tarnwick_platform::without_byte_order_mark(text);
//   if (auto widened = tarnwick_platform::widen_big_integers(text)) parse(*widened);
//
// Thread-safety: pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick_platform {

// `text` without a leading UTF-8 byte order mark (EF BB BF), or `text` itself.
std::string_view without_byte_order_mark(std::string_view text) noexcept;

// A copy of `text` in which every integer literal (outside text values) that fits neither a
// signed nor an unsigned 64-bit integer is followed by ".0", making it a floating-point literal;
// nullopt when there is no such literal. Lines keep their numbering. Throws std::bad_alloc.
std::optional<std::string> widen_big_integers(std::string_view text);

}  // namespace tarnwick_platform
