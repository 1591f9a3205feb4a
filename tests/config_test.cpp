#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <variant>

#include "tarnwick_platform/control_plane.hpp"
#include "tarnwick_platform/errors.hpp"
#include "tarnwick_platform/json_document.hpp"
#include "tarnwick_platform/value.hpp"

namespace tarnwick_platform::control_plane {
namespace {

using ::testing::HasSubstr;

constexpr double kInf = std::numeric_limits<double>::infinity();

ControlPlaneConfig resolve(std::string_view raw_json) {
  JsonDocument doc = JsonDocument::parse(raw_json, "config");
  Value root = doc.root();
  return _resolve_config(&root);
}

TEST(ControlPlaneConfig, DefaultsAndDesignatedSubsets) {
  ControlPlaneConfig defaults;
  EXPECT_EQ(defaults.sync_interval_seconds, 3600.0);
  EXPECT_EQ(defaults.test_interval_seconds, 21600.0);
  EXPECT_EQ(defaults.test_mode, "quick");
  EXPECT_EQ(defaults.test_parallel, 1);
  EXPECT_EQ(defaults.heartbeat_stale_after_seconds, 60.0);

  ControlPlaneConfig some{.test_mode = "full", .test_parallel = 8};
  EXPECT_EQ(some.sync_interval_seconds, 3600.0);
  EXPECT_EQ(some.test_mode, "full");
  EXPECT_NE(some, defaults);
  some.test_mode = "quick";
  some.test_parallel = 1;
  EXPECT_EQ(some, defaults);
}

TEST(ResolveConfig, AbsentOrEmptyOrUnrelatedMapsGiveDefaults) {
  EXPECT_EQ(_resolve_config(nullptr), ControlPlaneConfig{});
  EXPECT_EQ(resolve("{}"), ControlPlaneConfig{});
  EXPECT_EQ(resolve(R"({"Test_Mode": "full", "other": 1})"), ControlPlaneConfig{});
  EXPECT_EQ(resolve(R"({"control_plane": {"test_mode": "full", "test_parallel": 4}})"),
            ControlPlaneConfig{});
}

// One row per cell of the conversion table (and the numeric text rules the resolver applies).
struct ConversionCase {
  const char* name;
  const char* raw;
  ControlPlaneConfig expected;
};

class Conversion : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(Conversion, GivesTheConvertedField) {
  const ConversionCase& c = GetParam();
  EXPECT_EQ(resolve(c.raw), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Conversion,
    ::testing::Values(
        // Double fields.
        ConversionCase{
            "DoubleFromFloat", R"({"sync_interval_seconds": 2.5})", {.sync_interval_seconds = 2.5}},
        ConversionCase{"DoubleFromInteger",
                       R"({"sync_interval_seconds": 90})",
                       {.sync_interval_seconds = 90.0}},
        ConversionCase{"DoubleFromHugeInteger",
                       R"({"test_interval_seconds": 18446744073709551615})",
                       {.test_interval_seconds = 18446744073709551616.0}},
        ConversionCase{
            "DoubleFromTrue", R"({"test_interval_seconds": true})", {.test_interval_seconds = 1.0}},
        ConversionCase{"DoubleFromFalse",
                       R"({"heartbeat_stale_after_seconds": false})",
                       {.heartbeat_stale_after_seconds = 0.0}},
        ConversionCase{"DoubleFromPaddedText",
                       R"({"sync_interval_seconds": " 90 "})",
                       {.sync_interval_seconds = 90.0}},
        ConversionCase{"DoubleFromExponentText",
                       R"({"sync_interval_seconds": "2.5e1"})",
                       {.sync_interval_seconds = 25.0}},
        ConversionCase{"DoubleFromUnderscoreText",
                       R"({"sync_interval_seconds": "1_0.5"})",
                       {.sync_interval_seconds = 10.5}},
        ConversionCase{"DoubleFromInfText",
                       R"({"heartbeat_stale_after_seconds": "inf"})",
                       {.heartbeat_stale_after_seconds = kInf}},
        ConversionCase{
            "NegativeKept", R"({"test_interval_seconds": -5})", {.test_interval_seconds = -5.0}},
        // The integer field.
        ConversionCase{"IntegerFromInteger", R"({"test_parallel": -3})", {.test_parallel = -3}},
        ConversionCase{"IntegerFromText", R"({"test_parallel": "4"})", {.test_parallel = 4}},
        ConversionCase{
            "IntegerFromLeadingZeros", R"({"test_parallel": " 007 "})", {.test_parallel = 7}},
        ConversionCase{
            "IntegerTruncatesPositive", R"({"test_parallel": 2.9})", {.test_parallel = 2}},
        ConversionCase{
            "IntegerTruncatesNegative", R"({"test_parallel": -2.9})", {.test_parallel = -2}},
        ConversionCase{"IntegerFromTrue", R"({"test_parallel": true})", {.test_parallel = 1}},
        ConversionCase{"IntegerFromFalse", R"({"test_parallel": false})", {.test_parallel = 0}},
        ConversionCase{"IntegerMax",
                       R"({"test_parallel": 9223372036854775807})",
                       {.test_parallel = std::numeric_limits<std::int64_t>::max()}},
        ConversionCase{"IntegerMinText",
                       R"({"test_parallel": "-9223372036854775808"})",
                       {.test_parallel = std::numeric_limits<std::int64_t>::min()}},
        ConversionCase{"IntegerFromLowestFloat",
                       R"({"test_parallel": -9223372036854775808.0})",
                       {.test_parallel = std::numeric_limits<std::int64_t>::min()}},
        // The text field: present values are never replaced by the default.
        ConversionCase{"TextUnchanged", R"({"test_mode": "full"})", {.test_mode = "full"}},
        ConversionCase{"EmptyTextKept", R"({"test_mode": ""})", {.test_mode = ""}},
        ConversionCase{"TextFromNull", R"({"test_mode": null})", {.test_mode = "null"}},
        ConversionCase{"TextFromInteger", R"({"test_mode": 5})", {.test_mode = "5"}},
        ConversionCase{"TextFromNegative", R"({"test_mode": -12})", {.test_mode = "-12"}},
        ConversionCase{"TextFromFloat", R"({"test_mode": 2.5})", {.test_mode = "2.5"}},
        ConversionCase{"TextFromTrue", R"({"test_mode": true})", {.test_mode = "true"}},
        ConversionCase{"TextFromList", R"({"test_mode": [1, 2]})", {.test_mode = "[1,2]"}},
        ConversionCase{
            "TextFromMap", R"({"test_mode": {"a": "b"}})", {.test_mode = R"({"a":"b"})"}},
        ConversionCase{"AllFive",
                       R"({"sync_interval_seconds": 1, "test_interval_seconds": "2",
                           "test_mode": "deep", "test_parallel": 3,
                           "heartbeat_stale_after_seconds": 4.5})",
                       {1.0, 2.0, "deep", 3, 4.5}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ResolveConfig, NanTextGivesNaN) {
  EXPECT_TRUE(std::isnan(
      resolve(R"({"heartbeat_stale_after_seconds": "nan"})").heartbeat_stale_after_seconds));
}

enum class Kind { type, value };

struct FailureCase {
  const char* name;
  const char* raw;
  Kind kind;
  const char* message;
};

class Failure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(Failure, NamesTheKeyAndQuotesTheValue) {
  const FailureCase& c = GetParam();
  try {
    (void)resolve(c.raw);
    FAIL() << "expected a failure";
  } catch (const TypeError& e) {
    EXPECT_EQ(c.kind, Kind::type) << e.what();
    EXPECT_THAT(e.what(), HasSubstr(c.message));
  } catch (const ValueError& e) {
    EXPECT_EQ(c.kind, Kind::value) << e.what();
    EXPECT_THAT(e.what(), HasSubstr(c.message));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Failure,
    ::testing::Values(
        FailureCase{"DoubleFromNull", R"({"sync_interval_seconds": null})", Kind::type,
                    "sync_interval_seconds: cannot read null as a number"},
        FailureCase{"DoubleFromList", R"({"test_interval_seconds": [1]})", Kind::type,
                    "test_interval_seconds: cannot read [1] as a number"},
        FailureCase{"DoubleFromMap", R"({"heartbeat_stale_after_seconds": {}})", Kind::type,
                    "heartbeat_stale_after_seconds: cannot read {} as a number"},
        FailureCase{"DoubleFromUnitText", R"({"sync_interval_seconds": "60s"})", Kind::value,
                    R"(sync_interval_seconds: cannot read "60s" as a number)"},
        FailureCase{"DoubleFromEmptyText", R"({"sync_interval_seconds": ""})", Kind::value,
                    R"(sync_interval_seconds: cannot read "" as a number)"},
        FailureCase{"IntegerFromFloatText", R"({"test_parallel": "4.0"})", Kind::value,
                    R"(test_parallel: cannot read "4.0" as an integer)"},
        FailureCase{"IntegerFromExponentText", R"({"test_parallel": "1e3"})", Kind::value,
                    R"(test_parallel: cannot read "1e3" as an integer)"},
        FailureCase{"IntegerFromHexText", R"({"test_parallel": "0x10"})", Kind::value,
                    R"(test_parallel: cannot read "0x10" as an integer)"},
        FailureCase{"IntegerTextOutOfRange", R"({"test_parallel": "9223372036854775808"})",
                    Kind::value, R"(test_parallel: "9223372036854775808" is outside the range)"},
        FailureCase{"IntegerOutOfRange", R"({"test_parallel": 9223372036854775808})", Kind::value,
                    "test_parallel: 9223372036854775808 is outside the range"},
        FailureCase{"IntegerFromHugeFloat", R"({"test_parallel": 1e19})", Kind::value,
                    "is outside the range of a 64-bit integer"},
        FailureCase{"IntegerFromNull", R"({"test_parallel": null})", Kind::type,
                    "test_parallel: cannot read null as an integer"},
        FailureCase{"IntegerFromList", R"({"test_parallel": [4]})", Kind::type,
                    "test_parallel: cannot read [4] as an integer"},
        // Fields are resolved in order: the first bad one is reported.
        FailureCase{"FirstBadFieldWins", R"({"test_parallel": "x", "sync_interval_seconds": null})",
                    Kind::type, "sync_interval_seconds"},
        FailureCase{"RawList", R"([1, 2])", Kind::type, "raw: expected a map"},
        FailureCase{"RawNumber", R"(5)", Kind::type, "raw: expected a map"},
        FailureCase{"RawText", R"("x")", Kind::type, "raw: expected a map"},
        FailureCase{"RawTruth", R"(true)", Kind::type, "raw: expected a map"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ResolveConfig, DuplicateKeysAreRefusedWhenTheDocumentIsRead) {
  try {
    (void)JsonDocument::parse(R"({"test_mode": "a", "test_mode": "b"})", "config.json");
    FAIL() << "expected a failure";
  } catch (const JsonError& e) {
    EXPECT_THAT(e.what(), HasSubstr(R"(config.json: duplicate key "test_mode")"));
  }
}

// The text form is the document form in one call: the same strict reading, the source named.
TEST(ResolveConfig, FromTextReadsStrictlyAndNamesTheSource) {
  ControlPlaneConfig cfg =
      _resolve_config(R"({"test_mode": "full", "test_parallel": "4"})", "config.json");
  EXPECT_EQ(cfg.test_mode, "full");
  EXPECT_EQ(cfg.test_parallel, 4);
  EXPECT_EQ(cfg.sync_interval_seconds, ControlPlaneConfig{}.sync_interval_seconds);

  try {
    (void)_resolve_config(R"({"test_mode": "a", "test_mode": "b"})", "config.json");
    FAIL() << "expected a failure";
  } catch (const JsonError& e) {
    EXPECT_THAT(e.what(), HasSubstr(R"(config.json: duplicate key "test_mode")"));
  }
  try {
    (void)_resolve_config("{\"test_mode\": }", "config.json");
    FAIL() << "expected a failure";
  } catch (const JsonError& e) {
    EXPECT_THAT(e.what(), HasSubstr("config.json: invalid JSON at line 1"));
  }
  EXPECT_THROW((void)_resolve_config("[1]", "config.json"), TypeError);
}

}  // namespace
}  // namespace tarnwick_platform::control_plane
