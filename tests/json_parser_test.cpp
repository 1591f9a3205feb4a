// JsonParser: documents sized from the first stage and buffers recycled between parses must
// read exactly what simdjson reads with its own worst-case buffers, and the fast repeated-key
// pass must never let a repeat through.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "json_shapes.hpp"
#include "tarnwick_platform/foreign/simdjson_internals.hpp"
#include "tarnwick_platform/foreign/unique_keys.hpp"
#include "tarnwick_platform/json_document.hpp"

namespace tarnwick_platform {
namespace {

using json_shapes::repeated;
using json_shapes::shapes;
using ::testing::HasSubstr;

// simdjson's own reading of `text`, with its own (worst-case) buffers.
std::string plain_reading(const std::string& text) {
  // The parser owns the document that the parsed element points into, so it has to live until the
  // string is built.
  simdjson::dom::parser parser;
  return simdjson::to_string(parser.parse(text).value());
}

TEST(JsonParser, ReadsEveryShapeAsSimdjsonDoesAndReusesItsBuffers) {
  JsonParser parser;
  std::vector<JsonDocument> kept;  // documents alive while the parser goes on
  // The second round parses the small shapes again after the large ones, so buffers that have
  // already grown are reused for texts of other sizes.
  for (int round = 0; round < 2; ++round) {
    for (const std::string& text : shapes()) {
      SCOPED_TRACE(text.substr(0, 60));
      // This document is still alive when parse_in_place runs below, so the parser has to serve
      // two documents at once.
      JsonDocument document = parser.parse(text, "shape");
      EXPECT_EQ(simdjson::to_string(document.root()), plain_reading(text));
      // simdjson reads some bytes past the end of the text, and padded_string supplies them.
      simdjson::padded_string padded(text);
      JsonDocument in_place = parser.parse_in_place(padded, "shape");
      EXPECT_EQ(simdjson::to_string(in_place.root()), plain_reading(text));
      // Keeping only some documents mixes buffers that are still held with ones given up at the
      // end of the turn. The kept ones also outlive padded, so they must not depend on the input
      // text.
      if (text.size() % 3 == 0) kept.push_back(std::move(in_place));
    }
  }
  for (const JsonDocument& document : kept) {
    EXPECT_FALSE(simdjson::to_string(document.root()).empty());
  }
}

TEST(JsonParser, AFailureLeavesTheParserReadyForTheNextText) {
  JsonParser parser;
  JsonDocument before = parser.parse(R"({"a": [1, 2]})", "first");
  // The two failures come from different stages: this text is broken JSON, while the next one is
  // well formed and is refused for its repeated key.
  EXPECT_THAT([&] { (void)parser.parse("[1, 2", "second"); },
              ::testing::ThrowsMessage<JsonError>(HasSubstr("second: invalid JSON at line 1")));
  EXPECT_THAT([&] { (void)parser.parse(R"([{"k": 1, "k": 2}])", "third"); },
              ::testing::ThrowsMessage<JsonError>(
                  HasSubstr(R"(third: duplicate key "k" in the object at /0)")));
  JsonDocument after = parser.parse(R"(["b"])", "fourth");
  // The first document is read only now, after both failures and another parse, to show that none
  // of them wrote into its memory.
  EXPECT_EQ(simdjson::to_string(before.root()), R"({"a":[1,2]})");
  EXPECT_EQ(simdjson::to_string(after.root()), R"(["b"])");
}

TEST(JsonParser, ReleasingMemoryKeepsDocumentsAndTheParserWorking) {
  JsonParser parser;
  JsonDocument kept = parser.parse(repeated(R"({"node_id":"n"})", 1000), "nodes");
  // The kept document must hold its own storage, since it is read after the parser has released
  // its memory and parsed again.
  parser.release_memory();
  JsonDocument next = parser.parse("[1]", "next");
  EXPECT_EQ(kept.root().get_array().size(), 1000u);
  EXPECT_EQ(simdjson::to_string(next.root()), "[1]");
}

// The peak address space of this process so far, from /proc/self/status, in bytes.
[[maybe_unused]] std::size_t address_space_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The number follows the 7 characters of the label and is in kB. stoull skips the blanks
    // before it and stops at the unit.
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

TEST(JsonParser, ParsesUnderAnAddressLimitWhereTheWorstCaseDoesNotFit) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve their own address space";
#elif !TARNWICK_SIMDJSON_INTERNALS
  GTEST_SKIP() << "the portable parse has no bounded index array";
#else
  // The text is built before the fork, so it already counts in the address space measured in the
  // child and the margin is left for parsing.
  simdjson::padded_string text(
      repeated(R"({"node_id":"eu-central-1-n0000001","lifecycle":"active","n":12})", 200'000));
  // The limit cannot be undone once the hard value is lowered, so it is set in a child and the
  // other tests keep their full address space.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports through its exit code and leaves with _exit, so it neither runs the test
  // framework's remaining code nor flushes the parent's buffered output a second time.
  if (child == 0) {
    // Room for simdjson's worst-case index array for a moment, not for it and the document:
    // only the bounded fallback can succeed.
    rlim_t limit = address_space_bytes() + text.size() * 46 / 10;
    // The text has 12,800,001 bytes: 200,000 records of 63 bytes, 199,999 commas and two brackets.
    // The margin of 4.6 times that is about 58.9 million bytes.
    rlimit cap{limit, limit};
    if (::setrlimit(RLIMIT_AS, &cap) != 0) ::_exit(3);
    try {
      JsonParser parser;
      JsonDocument document = parser.parse_in_place(text, "big");
      ::_exit(document.root().get_array().size() == 200'000 ? 0 : 1);
    } catch (const std::bad_alloc&) {
      ::_exit(2);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // An exception other than bad_alloc would end the child by a signal, and then there is no exit
  // code to read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: wrong records, 2: out of memory, 3: no limit";
#endif
}

struct KeysCase {
  const char* name;
  std::string text;
  // False covers two cases: the document has a repeat, or it has none but is left to the full
  // check.
  bool plainly_unique;
};

class FastKeyCheck : public ::testing::TestWithParam<KeysCase> {};

// The fast pass may answer "ask the full check" for a document without repeats (a large
// object); it must never answer "unique" for one with a repeat. Its portable twin always asks.
TEST_P(FastKeyCheck, AnswersUniqueOnlyWithoutARepeat) {
  const KeysCase& c = GetParam();
  simdjson::dom::parser parser;
  simdjson::dom::document document;
  ASSERT_EQ(parser.parse_into_document(document, c.text).error(), simdjson::SUCCESS);
  // Without simdjson's internals the right side is false for every case, so the same table serves
  // both builds.
  EXPECT_EQ(foreign::keys_plainly_unique(document),
            c.plainly_unique && foreign::simdjson_internals_engaged());
}

std::string object_of_keys(int count, bool repeat_last) {
  std::string out = "{";
  for (int i = 0; i < count; ++i) {
    // The last key becomes "0", so a count of 3 gives the keys 0, 1, 0. A repeat needs a count of
    // at least 2.
    int key = repeat_last && i == count - 1 ? 0 : i;
    out += (i > 0 ? ",\"" : "\"") + std::to_string(key) + "\":" + std::to_string(i);
  }
  return out + "}";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FastKeyCheck,
    ::testing::Values(
        KeysCase{"Records", R"([{"node_id":"a","lifecycle":"x"},{"node_id":"b"}])", true},
        KeysCase{"KeyEqualToAValue", R"({"a":"a","b":"a"})", true},
        KeysCase{"ShortRepeat", R"({"a":1,"a":2})", false},
        KeysCase{"EmptyKeyRepeat", R"({"":1,"":2})", false},
        KeysCase{"DifferOnlyAfterFourBytes", R"({"abcdX":1,"abcdY":2})", true},
        KeysCase{"LongRepeat", R"({"last_heartbeat":1,"x":2,"last_heartbeat":3})", false},
        KeysCase{"PrefixOfAnother", R"({"ab":1,"abc":2,"a":3,"":4})", true},
        KeysCase{"EscapedNulMakesADifferentKey", R"({"a":1,"a\u0000":2})", true},
        KeysCase{"EscapesSpellTheSameKey", R"({"\u0061b":1,"ab":2})", false},
        KeysCase{"RepeatAfterNestedValues", R"({"a":{"b":[1,2.5,{"c":1}]},"n":-7,"a":0})", false},
        KeysCase{"RepeatDeepInAnArray", R"([1,[{"x":{"y":1,"y":2}}]])", false},
        KeysCase{"SameKeyInSiblingObjects", R"([{"k":1},{"k":2},{"o":{"k":3}}])", true},
        KeysCase{"SixteenKeys", object_of_keys(16, false), true},
        KeysCase{"SixteenKeysWithARepeat", object_of_keys(16, true), false},
        KeysCase{"SeventeenKeysAskTheFullCheck", object_of_keys(17, false), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonDocument, ALargeObjectGoesThroughTheFullCheck) {
  // Forty keys are beyond what the fast pass settles, so accepting this text depends on the full
  // check finding no repeat.
  EXPECT_NO_THROW((void)JsonDocument::parse(object_of_keys(40, false), "big"));
  EXPECT_THAT([] { (void)JsonDocument::parse(object_of_keys(40, true), "big"); },
              ::testing::ThrowsMessage<JsonError>(HasSubstr(R"(big: duplicate key "0")")));
}

}  // namespace
}  // namespace tarnwick_platform
