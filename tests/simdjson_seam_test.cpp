// The seam over simdjson's private layout (foreign/simdjson_internals.hpp): in the default build
// the tricks are engaged (the check at first use proved the layout); in the portable build the
// twins answer. Either way, and with the tricks turned off and on in one process, documents and
// selections read the same.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fleet_fixtures.hpp"
#include "tarnwick_platform/control_plane.hpp"
#include "tarnwick_platform/foreign/simdjson_internals.hpp"
#include "tarnwick_platform/json_document.hpp"

namespace tarnwick_platform {
namespace {

// Turns the tricks off for one scope and back to what they were after it.
class TricksOff {
 public:
  TricksOff() : was_(foreign::simdjson_internals_engaged()) {
    foreign::engage_simdjson_internals(false);
  }
  ~TricksOff() { foreign::engage_simdjson_internals(was_); }

 private:
  bool was_;
};

TEST(SimdjsonSeam, TheTricksAreEngagedExactlyWhereTheyAreBuilt) {
#if TARNWICK_SIMDJSON_INTERNALS
  EXPECT_TRUE(foreign::simdjson_internals_engaged())
      << "the check at first use did not vouch for simdjson's layout: the portable twins run";
#else
  EXPECT_FALSE(foreign::simdjson_internals_engaged());
#endif
}

TEST(SimdjsonSeam, TurningTheTricksOffReadsTheSameDocuments) {
  const std::vector<std::string> texts = {
      R"([{"node_id":"a","lifecycle":"active"},{"node_id":"b","n":-7,"x":2.5e3,"u":18446744073709551615}])",
      R"({"k":[true,false,null,"\u00e9\n"],"o":{"p":{}}})",
      "[]",
      "  \"top\"  ",
  };
  JsonParser parser;
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    // A document from each path, both alive while the other path parses.
    JsonDocument fast = parser.parse(text, "fast");
    std::string portable;
    {
      TricksOff off;
      EXPECT_FALSE(foreign::simdjson_internals_engaged());
      JsonDocument twin = parser.parse(text, "twin");
      portable = simdjson::to_string(twin.root());
    }
    EXPECT_EQ(simdjson::to_string(fast.root()), portable);
  }
}

TEST(SimdjsonSeam, TheTwinsRefuseWhatTheTricksRefuseWithTheSameMessage) {
  const std::vector<std::string> texts = {R"({"a":1,"a":2})", R"([1,)", R"({"a":[1,2}])",
                                          R"([{"k":1},{"o":{"k":2,"k":3}}])"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    std::string fast_message;
    std::string twin_message;
    try {
      (void)JsonDocument::parse(text, "input");
    } catch (const JsonError& e) {
      fast_message = e.what();
    }
    {
      TricksOff off;
      try {
        (void)JsonDocument::parse(text, "input");
      } catch (const JsonError& e) {
        twin_message = e.what();
      }
    }
    EXPECT_FALSE(fast_message.empty());
    EXPECT_EQ(fast_message, twin_message);
  }
}

TEST(SimdjsonSeam, TheSelectionWithoutTheElementPeekDecidesTheSame) {
  auto registry = testing::make_registry(
      R"([{"node_id":"fresh"},{"node_id":"retired","lifecycle":"decommissioned"},
          {"node_id":"stale"},{"node_id":"lost"}])",
      R"([{"node_id":"fresh","last_heartbeat":"2026-12-31T11:59:30Z"},
          {"node_id":"stale","last_heartbeat":"2026-12-31T10:00:00Z"}])");
  auto select = [&] {
    return control_plane::select_test_targets(
        *registry, {.heartbeat_stale_after_seconds = 60.0, .now = testing::reference_instant()});
  };
  const control_plane::ScheduleDecision fast = select();
  TricksOff off;
  EXPECT_EQ(select(), fast);
  EXPECT_EQ(fast.eligible, std::vector<std::string>{"fresh"});
  EXPECT_EQ(fast.skipped_stale, std::vector<std::string>{"stale"});
}

}  // namespace
}  // namespace tarnwick_platform
