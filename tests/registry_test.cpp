/*
 * Exercises a registry that swaps its node and agent lists as whole snapshots, and checks JSON
 * error reporting and timestamp reading beside it. Each registry test builds its own
 * TrustRegistry, feeds it through replace, and reads back with list_nodes and list_agents. The
 * central rule is that a RecordList taken earlier keeps its records unchanged whatever replace
 * does next, on the same thread or another. Small tests compare lists by id, while the heavier
 * ones regenerate the text of a numbered generation and compare it with the whole list, byte for
 * byte.
 */
#include "tarnwick_platform/registry.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>

#include "fleet_fixtures.hpp"
#include "tarnwick_platform/errors.hpp"

namespace tarnwick_platform::registry {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Copies each id into an owned string, so the result can be compared after the snapshot behind
// `records` is gone.
std::vector<std::string> ids(const RecordList& records) {
  std::vector<std::string> out;
  for (Value record : records) out.emplace_back(std::string_view(record["node_id"]));
  return out;
}

TEST(TrustRegistry, StartsEmptyAndListsRecordsInOrder) {
  TrustRegistry registry;
  EXPECT_TRUE(registry.list_nodes().empty());
  EXPECT_TRUE(registry.list_agents().empty());
  registry.replace(R"([{"node_id": "b"}, {"node_id": "a"}])", R"([{"node_id": "z"}])");
  EXPECT_THAT(ids(registry.list_nodes()), ElementsAre("b", "a"));
  EXPECT_THAT(ids(registry.list_agents()), ElementsAre("z"));
}

TEST(TrustRegistry, AListKeepsItsSnapshotAliveAcrossARefresh) {
  TrustRegistry registry;
  registry.replace(R"([{"node_id": "old"}])", "[]");
  RecordList held = registry.list_nodes();
  // From here `held` is the test's only handle on the first snapshot.
  registry.replace(R"([{"node_id": "new"}])", "[]");
  // Under ASan a freed snapshot would show here as a use after free.
  EXPECT_THAT(ids(held), ElementsAre("old"));
  EXPECT_THAT(ids(registry.list_nodes()), ElementsAre("new"));
}

struct BadRefresh {
  const char* name;
  const char* nodes;
  const char* agents;
  // A substring of the expected message; the syntax cases stop before the column number, so the
  // exact column is not pinned.
  const char* message;
};

class RefusedRefresh : public ::testing::TestWithParam<BadRefresh> {};

// Both lists start with a record because a refresh must be all or nothing: in SyntaxInAgents the
// nodes text "[]" is valid, so installing it before the agents text failed would leave list_nodes
// empty instead of "kept".
TEST_P(RefusedRefresh, SaysWhereAndKeepsWhatItHad) {
  const BadRefresh& c = GetParam();
  TrustRegistry registry;
  registry.replace(R"([{"node_id": "kept"}])", R"([{"node_id": "kept"}])");
  try {
    registry.replace(c.nodes, c.agents);
    // FAIL returns from the test instead of throwing, so the handler below cannot swallow it.
    FAIL() << "expected a failure";
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), HasSubstr(c.message));
  }
  EXPECT_THAT(ids(registry.list_nodes()), ElementsAre("kept"));
  EXPECT_THAT(ids(registry.list_agents()), ElementsAre("kept"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedRefresh,
    ::testing::Values(BadRefresh{"SyntaxInNodes", "[\n  {\"node_id\": \"a\",}\n]", "[]",
                                 "nodes: invalid JSON at line 2, column"},
                      BadRefresh{"SyntaxInAgents", "[]", "[{\"node_id\": \"a\"}",
                                 "agents: invalid JSON at line 1"},
                      BadRefresh{"EmptyText", "", "[]", "nodes: invalid JSON"},
                      BadRefresh{"DuplicateKey", "[]",
                                 R"([{"node_id": "a"}, {"node_id": "b", "node_id": "c"}])",
                                 R"(agents: duplicate key "node_id" in the object at /1)"},
                      BadRefresh{"NotAnArray", R"({"node_id": "a"})", "[]",
                                 "nodes: expected a JSON array of records, got a map"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonDocument, ReportsLineAndColumnWithoutQuotingTheText) {
  try {
    (void)JsonDocument::parse("{\n  \"secret\": \"hunter2\" \"x\"\n}", "credentials.json");
    FAIL() << "expected a failure";
  } catch (const JsonError& e) {
    EXPECT_EQ(e.line(), 2u);
    EXPECT_TRUE(e.column().has_value());
    EXPECT_THAT(e.what(), HasSubstr("credentials.json: invalid JSON at line 2, column"));
    EXPECT_THAT(e.what(), ::testing::Not(HasSubstr("hunter2")));
  }
}

// The path is a JSON Pointer: the second element of "nodes" gives /nodes/1, and the slash inside
// the key "a/b" is escaped as ~1, giving a~1b.
TEST(JsonDocument, NamesNestedDuplicateKeysByTheirPath) {
  EXPECT_THAT(
      [] { (void)JsonDocument::parse(R"({"nodes": [{}, {"a/b": {"k": 1, "k": 2}}]})", "fleet"); },
      ::testing::ThrowsMessage<JsonError>(
          HasSubstr(R"(fleet: duplicate key "k" in the object at /nodes/1/a~1b)")));
}

TEST(TrustRegistry, RefreshesWhileOtherThreadsRead) {
  TrustRegistry registry;
  registry.replace(R"([{"node_id": "n0"}])", R"([{"node_id": "n0"}])");
  constexpr int kReaders = 3;
  constexpr int kRefreshes = 200;
  std::atomic<bool> done{false};
  std::latch readers_started(kReaders);
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      // Counted down before the loop, so the refreshes below begin only once every reader is
      // running; otherwise all 200 could finish before a reader got going.
      readers_started.count_down();
      while (!done.load()) {
        RecordList nodes = registry.list_nodes();
        std::vector<std::string> seen = ids(nodes);
        // Every list is whole: exactly one record, from one refresh.
        ASSERT_EQ(seen.size(), 1u);
        // With start position 0, rfind can match only at the front, which makes this a prefix
        // test. A failed ASSERT in this lambda ends just this reader thread.
        ASSERT_EQ(seen[0].rfind("n", 0), 0u);
      }
    });
  }
  readers_started.wait();
  for (int i = 1; i <= kRefreshes; ++i) {
    std::string list = R"([{"node_id": "n)" + std::to_string(i) + R"("}])";
    registry.replace(list, list);
  }
  // Readers loop until they see this flag, so it must be set before the joins.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_THAT(ids(registry.list_nodes()), ElementsAre("n200"));
}

// The records of generation `g`: ids "g<g>-<i>", a size that changes from one generation to the
// next (so that a spare buffer sometimes fits and sometimes does not) and text long enough to
// fill pages.
std::string generation_text(int g) {
  // Generations 3 and 4 go from 150 to 600 records, while 6, 7 and 8 all have 300.
  static constexpr int kSizes[] = {300, 300, 310, 150, 600, 290, 300};
  int count = kSizes[g % 7];
  std::string out = "[";
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    // Written without spaces because expect_generation compares it with simdjson's minified
    // output. Record 5 of generation 2 has node_id "g2-5" and n 2005; with at most 600 records, n
    // never repeats across generations.
    out += R"({"node_id":"g)" + std::to_string(g) + "-" + std::to_string(i) +
           R"(","hostname":"host-)" + std::to_string(i) + R"(.fleet.internal","n":)" +
           std::to_string(g * 1000 + i) + "}";
  }
  return out + "]";
}

// Checks that `records` is exactly generation `g`.
void expect_generation(const RecordList& records, int g) {
  std::string expected = generation_text(g);
  std::string seen = "[";
  bool first = true;
  for (Value record : records) {
    seen += (first ? "" : ",") + simdjson::to_string(record);
    first = false;
  }
  // One comparison covers count, order and every field. A failure returns from this helper only,
  // so the caller carries on.
  ASSERT_EQ(seen + "]", expected) << "generation " << g;
}

// Even generations arrive as two texts and odd ones as views into one shared document, so both
// forms of replace alternate on the same registry.
TEST(TrustRegistry, ListsHeldAcrossManyRefreshesStayIntactWhileBuffersAreRecycled) {
  TrustRegistry registry;
  registry.replace(generation_text(0), generation_text(0));
  std::vector<std::pair<int, RecordList>> held = {{0, registry.list_nodes()}};
  held.emplace_back(0, registry.list_agents());
  for (int g = 1; g <= 60; ++g) {
    if (g % 2 == 0) {
      registry.replace(generation_text(g), generation_text(g));
    } else {
      // A host's own document of both lists, parsed with the registry's parser.
      std::string fleet =
          R"({"nodes":)" + generation_text(g) + R"(,"agents":)" + generation_text(g) + "}";
      auto document = std::make_shared<const JsonDocument>(registry.parser().parse(fleet));
      // The two arrays are views into `document`, so its shared pointer is handed over with them.
      // The local pointer ends with this block, yet the lists are read after it.
      registry.replace(document, document->root()["nodes"].value(),
                       document->root()["agents"].value());
    }
    // Adds generations 20, 40 and 60 to the two lists of generation 0, so five are held by the
    // end.
    if (g % 20 == 0) held.emplace_back(g, registry.list_nodes());
    expect_generation(registry.list_nodes(), g);
    expect_generation(registry.list_agents(), g);
    // Buffers of dropped snapshots are being reused around the held ones.
    for (const auto& [generation, list] : held) expect_generation(list, generation);
  }
}

TEST(TrustRegistry, ReadersHoldingListsWhileAnotherThreadRefreshesSeeThemUnchanged) {
  TrustRegistry registry;
  registry.replace(generation_text(0), generation_text(0));
  constexpr int kReaders = 2;
  constexpr int kRefreshes = 40;
  std::mutex mutex;
  std::condition_variable refreshed;
  int done_refreshes = 0;
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      for (;;) {
        int generation;
        // Count and list are read under one lock; a refresh between the two would pair the list
        // with the wrong generation.
        RecordList list = [&] {
          std::lock_guard lock(mutex);
          generation = done_refreshes;
          return registry.list_nodes();
        }();
        // Hold the list until three more refreshes have gone by, then check it.
        {
          std::unique_lock lock(mutex);
          // The cap lets late readers finish: a list of generation 38 waits for min(41, 40) = 40,
          // whereas 41 would never come. Waiting releases the mutex, so the refreshing thread can
          // proceed.
          refreshed.wait(lock,
                         [&] { return done_refreshes >= std::min(generation + 3, kRefreshes); });
        }
        // Runs without the mutex, so the records are read while replace may be working on another
        // generation.
        expect_generation(list, generation);
        std::lock_guard lock(mutex);
        if (done_refreshes == kRefreshes) return;
      }
    });
  }
  for (int g = 1; g <= kRefreshes; ++g) {
    std::string text = generation_text(g);
    {
      // The swap and the count move together, so a reader knows which generation it holds.
      std::lock_guard lock(mutex);
      registry.replace(text, text);
      done_refreshes = g;
    }
    // Wakes all readers, since they may be waiting for different counts.
    refreshed.notify_all();
  }
  for (auto& t : readers) t.join();
  expect_generation(registry.list_nodes(), kRefreshes);
}

// Only the last element is a string holding a valid date-time; the array wrapping that same text
// still reads as absent. A value that is not there at all is passed as std::nullopt.
TEST(ParseTimestamp, AbsentNullOtherKindsAndBadTextGiveAbsent) {
  JsonDocument doc = JsonDocument::parse(
      R"([null, 1798718400, true, ["2026-12-31T12:00:00Z"], "not a time", "2026-12-31T12:00:00Z"])");
  std::vector<std::optional<Instant>> read;
  for (Value v : doc.root().get_array()) read.push_back(_parse_timestamp(v));
  EXPECT_EQ(_parse_timestamp(std::nullopt), std::nullopt);
  EXPECT_THAT(read, ElementsAre(std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                std::nullopt, testing::reference_instant()));
}

}  // namespace
}  // namespace tarnwick_platform::registry
