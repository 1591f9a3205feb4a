#include "tarnwick_platform/registry.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "fleet_fixtures.hpp"
#include "tarnwick_platform/errors.hpp"

namespace tarnwick_platform::registry {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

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
  registry.replace(R"([{"node_id": "new"}])", "[]");
  // Under ASan a freed snapshot would show here as a use after free.
  EXPECT_THAT(ids(held), ElementsAre("old"));
  EXPECT_THAT(ids(registry.list_nodes()), ElementsAre("new"));
}

struct BadRefresh {
  const char* name;
  const char* nodes;
  const char* agents;
  const char* message;
};

class RefusedRefresh : public ::testing::TestWithParam<BadRefresh> {};

TEST_P(RefusedRefresh, SaysWhereAndKeepsWhatItHad) {
  const BadRefresh& c = GetParam();
  TrustRegistry registry;
  registry.replace(R"([{"node_id": "kept"}])", R"([{"node_id": "kept"}])");
  try {
    registry.replace(c.nodes, c.agents);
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
      readers_started.count_down();
      while (!done.load()) {
        RecordList nodes = registry.list_nodes();
        std::vector<std::string> seen = ids(nodes);
        // Every list is whole: exactly one record, from one refresh.
        ASSERT_EQ(seen.size(), 1u);
        ASSERT_EQ(seen[0].rfind("n", 0), 0u);
      }
    });
  }
  readers_started.wait();
  for (int i = 1; i <= kRefreshes; ++i) {
    std::string list = R"([{"node_id": "n)" + std::to_string(i) + R"("}])";
    registry.replace(list, list);
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_THAT(ids(registry.list_nodes()), ElementsAre("n200"));
}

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
