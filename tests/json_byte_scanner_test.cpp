/*
 * Checks the byte-level walk over JSON text that steps over strings whole and keeps a bracket
 * depth. The first table covers end_of_json_string, which finds where one string closes. The
 * second runs JsonByteScanner from a start offset to the end and compares the bytes it stopped at,
 * the depth and the unterminated flag. The last tests use the scanner as a caller would, jumping
 * past a token with skip_to and picking out bytes by depth.
 */
#include "tarnwick_platform/internal/json_byte_scanner.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick_platform {
namespace {

constexpr std::size_t npos = std::string_view::npos;

struct StringEnd {
  const char* name;
  std::string text;
  std::size_t quote;  // where the string opens
  std::size_t end;    // just past its closing quote, or npos
};

class EndOfJsonString : public ::testing::TestWithParam<StringEnd> {};

// A quote closes the string when an even number of backslashes stands right before it. In
// BackslashesOddThenEvenRun the quote at offset 4 follows three and is text, while the one at
// offset 7 follows two and closes, so the end is 8.
TEST_P(EndOfJsonString, EndsAtTheFirstQuoteNoBackslashEscapes) {
  EXPECT_EQ(end_of_json_string(GetParam().text, GetParam().quote), GetParam().end);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EndOfJsonString,
    ::testing::Values(StringEnd{"Plain", R"("abc")", 0, 5}, StringEnd{"Empty", R"("")", 0, 2},
                      StringEnd{"EscapedQuote", R"("a\"b")", 0, 6},
                      StringEnd{"EscapedBackslashThenQuoteCloses", R"("a\\" tail")", 0, 5},
                      StringEnd{"BackslashesOddThenEvenRun", R"("\\\"\\")", 0, 8},
                      StringEnd{"UnicodeEscapeOfAQuoteIsText", R"("\u0022" x)", 0, 8},
                      StringEnd{"MultibyteText", "\"h\xC3\xA9\" ", 0, 5},
                      StringEnd{"BytesAfterTheEndUntouched", R"("a"}]"b")", 0, 3},
                      StringEnd{"OpensMidText", R"({"key": 1})", 1, 6},
                      StringEnd{"Unterminated", R"("abc)", 0, npos},
                      StringEnd{"EndsInAnEscapingBackslash", R"("ab\)", 0, npos},
                      StringEnd{"EscapedQuoteAtTheEnd", R"("ab\")", 0, npos}),
    [](const auto& info) { return std::string(info.param.name); });

// What a whole walk sees: the bytes it stops at (outside strings, or a string's opening quote),
// the bracket depth at its end, and whether a string ran into the end.
struct Walk {
  const char* name;
  std::string text;
  // An offset past the end is clamped: starting at 9 in a text of 3 bytes leaves the scanner at
  // offset 3, already at its end.
  std::size_t from;
  std::string stops;
  // Opening brackets of either kind add one and closers of either kind take one away, but never
  // below zero, so "]}[" ends at 1.
  std::size_t depth;
  // With an unterminated string the brackets after its opening quote are text, so in that case the
  // depth stays at 1 despite the final brace.
  bool unterminated;
};

class JsonByteScannerWalk : public ::testing::TestWithParam<Walk> {};

TEST_P(JsonByteScannerWalk, StopsOutsideStringsAndCountsBrackets) {
  std::string stops;
  JsonByteScanner scan(GetParam().text, GetParam().from);
  for (; !scan.at_end(); scan.advance()) stops += scan.byte();
  EXPECT_EQ(stops, GetParam().stops);
  // The walk ends exactly at the text's size, also when a string never closes.
  EXPECT_EQ(scan.offset(), GetParam().text.size());
  EXPECT_EQ(scan.depth(), GetParam().depth);
  EXPECT_EQ(scan.unterminated(), GetParam().unterminated);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonByteScannerWalk,
    ::testing::Values(
        Walk{"StringsSteppedOverWhole", R"({"a": "b"})", 0, R"({": "})", 0, false},
        Walk{"BracketsAndCommasInStringsAreText", R"(["}],[{", 1])", 0, R"([", 1])", 0, false},
        Walk{"EscapedQuotesAndBackslashes", R"(["a\"]", "b\\", 2])", 0, R"([", ", 2])", 0, false},
        Walk{"NestedContainersOpen", R"({"a": [{"b": [1)", 0, R"({": [{": [1)", 4, false},
        Walk{"StrayClosersCountNothing", "]}[", 0, "]}[", 1, false},
        Walk{"BracketKindsNotMatched", "[}", 0, "[}", 0, false},
        Walk{"UnterminatedStringRunsToTheEnd", R"({"a: 1})", 0, R"({")", 1, true},
        Walk{"StartsAtAnOffset", R"(xx{"k": [1]})", 2, R"({": [1]})", 0, false},
        Walk{"FromBeyondTheEndIsAtTheEnd", "[1]", 9, "", 0, false},
        Walk{"Empty", "", 0, "", 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

// What the callers do: read a token themselves and continue after it, and find the comma that
// ends a member of the top object.
TEST(JsonByteScanner, ContinuesAfterATokenTheCallerRead) {
  const std::string_view text = R"([12345, "6"])";
  std::string stops;
  JsonByteScanner scan(text);
  while (!scan.at_end()) {
    stops += scan.byte();
    if (scan.byte() == '1') {
      // The jump lands on the comma at offset 6, not after it, so the comma is the next stop and
      // the digits 2345 are never seen.
      scan.skip_to(text.find(','));
    } else {
      // On an opening quote this moves past the closing one, which is why the 6 and the second
      // quote are missing from the stops.
      scan.advance();
    }
  }
  EXPECT_EQ(stops, R"([1, "])");
  // A target beyond the 12 bytes of text is clamped to the end.
  scan.skip_to(100);
  EXPECT_TRUE(scan.at_end());
  scan.advance();  // at the end, stays there
  EXPECT_EQ(scan.offset(), text.size());
}

TEST(JsonByteScanner, FindsTheCommasBetweenTopMembers) {
  const std::string_view text = R"({"a": [1, 2], "b,": {"c": 3, "d": 4}, "e": "\","})";
  std::string commas;
  for (JsonByteScanner scan(text); !scan.at_end(); scan.advance()) {
    // Depth 1 means directly inside the top object. The commas at 8 and 27 are at depth 2, and
    // those in "b," and in the last value are string text, so 12 and 36 remain.
    if (scan.byte() == ',' && scan.depth() == 1) commas += std::to_string(scan.offset()) + ' ';
  }
  EXPECT_EQ(commas, "12 36 ");
}

static_assert(end_of_json_string(R"("a\"b" c)", 0) == 6, "usable where a constant is wanted");

}  // namespace
}  // namespace tarnwick_platform
