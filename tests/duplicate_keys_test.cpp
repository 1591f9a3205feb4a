#include "tarnwick_platform/duplicate_keys.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "tarnwick_platform/json_document.hpp"

namespace tarnwick_platform {
namespace {

using ::testing::HasSubstr;

// `{"k0": 0, "k1": 1, ..., "k<n-1>": n-1` without the closing brace.
std::string object_of_distinct_keys(std::size_t n) {
  std::string text = "{";
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) text += ',';
    text += "\"k" + std::to_string(i) + "\":" + std::to_string(i);
  }
  return text;
}

struct Shape {
  const char* name;
  std::string text;
  std::string message;  // empty: accepted
};

class DuplicateKeys : public ::testing::TestWithParam<Shape> {};

TEST_P(DuplicateKeys, NamesTheFirstRepeatInDocumentOrder) {
  const Shape& c = GetParam();
  if (c.message.empty()) {
    EXPECT_NO_THROW((void)JsonDocument::parse(c.text, "doc"));
    return;
  }
  EXPECT_THAT([&] { (void)JsonDocument::parse(c.text, "doc"); },
              ::testing::ThrowsMessage<JsonError>(HasSubstr(c.message)));
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, DuplicateKeys,
    ::testing::Values(
        Shape{"SmallObject", R"({"a": 1, "b": 2, "a": 3})",
              R"(doc: duplicate key "a" in the object at the top level)"},
        Shape{"SmallObjectDistinct", R"({"a": 1, "b": 2, "c": 3})", ""},
        // In a large object the repeat named is the one a reader meets first, not the smallest key
        // nor the key whose first occurrence comes first.
        Shape{"LargeObjectTwoRepeats", object_of_distinct_keys(100) + R"(,"k50":0,"k3":0})",
              R"(doc: duplicate key "k50" in the object at the top level)"},
        Shape{"LargeObjectDistinct", object_of_distinct_keys(100) + "}", ""},
        Shape{"LargeObjectTripled", object_of_distinct_keys(40) + R"(,"k7":0,"k7":0,"k1":0})",
              R"(doc: duplicate key "k7" in the object at the top level)"},
        Shape{"EmptyKeys", object_of_distinct_keys(20) + R"(,"":0,"":1})",
              R"(doc: duplicate key "" in the object at the top level)"},
        Shape{"NestedInArrays", R"([[{}], [{"x": {"k": 1}}, {"x": {"k": 1, "k": 2}}]])",
              R"(doc: duplicate key "k" in the object at /1/1/x)"},
        Shape{"LargeNested", R"({"outer": [)" + object_of_distinct_keys(30) + R"(,"k0":1}]})",
              R"(doc: duplicate key "k0" in the object at /outer/0)"},
        // An object's own keys are checked before the objects inside it.
        Shape{"OwnKeysBeforeMembers", R"({"a": {"b": 1, "b": 2}, "a": 3})",
              R"(doc: duplicate key "a" in the object at the top level)"}),
    [](const auto& info) { return std::string(info.param.name); });

// A quadratic check would take minutes over this document; the suite's time limit catches that.
TEST(DuplicateKeys, RefusesAMillionKeysWithOneRepeat) {
  std::string text = object_of_distinct_keys(1'000'000) + R"(,"k0":0})";
  EXPECT_THAT([&] { (void)JsonDocument::parse(text, "big.json"); },
              ::testing::ThrowsMessage<JsonError>(
                  HasSubstr(R"(big.json: duplicate key "k0" in the object at the top level)")));
}

}  // namespace
}  // namespace tarnwick_platform
