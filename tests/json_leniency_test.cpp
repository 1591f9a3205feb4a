/*
 * Checks that integers too large for 64 bits are accepted as doubles without loosening the rest of
 * JSON. widen_big_integers is tested on its own as a text rewrite that appends ".0" to such
 * integers. JsonDocument::parse is then tested for the values a caller gets and for what it must
 * still refuse.
 */
#include "tarnwick_platform/internal/json_leniency.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tarnwick_platform/json_document.hpp"

namespace tarnwick_platform {
namespace {

struct Widening {
  const char* name;
  std::string text;
  // Holds no value when the text needs no change, which is different from a copy of the same text.
  std::optional<std::string> widened;
};

class WidenBigIntegers : public ::testing::TestWithParam<Widening> {};

// The range that fits runs from -2^63 to 2^64-1, so the limit depends on the sign. Numbers with a
// fraction or an exponent are already doubles and stay as they are.
TEST_P(WidenBigIntegers, TouchesOnlyIntegersBeyond64Bits) {
  EXPECT_EQ(widen_big_integers(GetParam().text), GetParam().widened);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WidenBigIntegers,
    ::testing::Values(
        Widening{"Beyond", R"({"serial": 123456789012345678901234567890})",
                 R"({"serial": 123456789012345678901234567890.0})"},
        Widening{"Uint64MaxFits", "[18446744073709551615]", std::nullopt},
        Widening{"OnePastUint64Max", "[18446744073709551616]", "[18446744073709551616.0]"},
        Widening{"Int64MinFits", "[-9223372036854775808]", std::nullopt},
        Widening{"OnePastInt64Min", "[-9223372036854775809]", "[-9223372036854775809.0]"},
        Widening{"FloatsAndExponentsUntouched",
                 "[123456789012345678901234567890.5, 123456789012345678901234567890e2]",
                 std::nullopt},
        Widening{"InsideTextUntouched", R"(["123456789012345678901234567890", "\"1"])",
                 std::nullopt},
        Widening{"Several", "[1, 99999999999999999999,\n -99999999999999999999]",
                 "[1, 99999999999999999999.0,\n -99999999999999999999.0]"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonDocument, ReadsAnIntegerBeyond64BitsAsTheNearestDouble) {
  JsonDocument doc = JsonDocument::parse(R"({"serial": 123456789012345678901234567890})", "f");
  EXPECT_EQ(doc.root()["serial"].get_double().value(), 123456789012345678901234567890.0);
}

TEST(JsonDocument, SkipsAByteOrderMark) {
  // The escape for the mark's last byte ends at the brace. A hexadecimal digit in that place would
  // be read as part of the escape.
  JsonDocument doc = JsonDocument::parse("\xEF\xBB\xBF{\"a\": 1}", "f");
  EXPECT_EQ(doc.root()["a"].get_int64().value(), 1);
}

TEST(JsonDocument, StillRefusesAMalformedNumberNextToABigInteger) {
  // JSON forbids the leading zero in 01, and the big integer beside it must not hide that error.
  EXPECT_THAT([] { (void)JsonDocument::parse("[99999999999999999999, 01]", "f"); },
              ::testing::ThrowsMessage<JsonError>(::testing::HasSubstr("f: invalid JSON")));
}

}  // namespace
}  // namespace tarnwick_platform
