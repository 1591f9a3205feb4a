// The agent index's table on its own: exact-key answers whatever the probe staging, the last value
// for a key, growth past the reserved size, and keys whose hashes collide.
#include "tarnwick_platform/json_selection/flat_index.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick_platform::json_selection {
namespace {

using Index = FlatIndex<int>;

const int* find(const Index& index, std::string_view key) {
  const std::uint64_t h = Index::hash(key);
  // The staging steps are hints: taking them must never change the answer.
  index.prefetch_slot(h);
  index.prefetch_entry(h);
  (void)index.candidate(h);
  return index.find(key, h);
}

void put(Index& index, std::string_view key, int value) {
  index.insert_or_assign(key, Index::hash(key), value);
}

TEST(FlatIndex, AnEmptyIndexFindsNothing) {
  Index index;
  EXPECT_EQ(find(index, "n1"), nullptr);
  EXPECT_EQ(index.candidate(Index::hash("n1")), nullptr);
  index.reserve(10);
  EXPECT_EQ(find(index, "n1"), nullptr);
}

TEST(FlatIndex, FindsExactKeysAndTheLastValueOfEach) {
  Index index;
  index.reserve(4);
  put(index, "n1", 1);
  put(index, "n2", 2);
  put(index, "n1", 3);
  put(index, "", 4);
  ASSERT_NE(find(index, "n1"), nullptr);
  EXPECT_EQ(*find(index, "n1"), 3);
  EXPECT_EQ(*find(index, "n2"), 2);
  EXPECT_EQ(*find(index, ""), 4);
  for (std::string_view absent : {"n", "n10", "N1", "n1 ", " n1"}) {
    EXPECT_EQ(find(index, absent), nullptr) << '"' << absent << '"';
  }
}

TEST(FlatIndex, GrowsPastWhatWasReservedAndKeepsEveryKey) {
  // Keys longer and shorter than the hash's 8-byte words, far more than reserved.
  std::vector<std::string> keys;
  for (int i = 0; i < 5000; ++i) keys.push_back("eu-central-1-n" + std::to_string(i));
  Index index;
  index.reserve(8);
  for (int i = 0; i < 5000; ++i) put(index, keys[static_cast<std::size_t>(i)], i);
  for (int i = 0; i < 5000; ++i) {
    const int* found = find(index, keys[static_cast<std::size_t>(i)]);
    ASSERT_NE(found, nullptr) << keys[static_cast<std::size_t>(i)];
    EXPECT_EQ(*found, i);
  }
  EXPECT_EQ(find(index, "eu-central-1-n5000"), nullptr);
}

TEST(FlatIndex, KeysOnOneProbePathAreToldApartByTheirText) {
  // Insert the same hash for different keys: every probe lands on one path, and only the key
  // comparison can tell them apart.
  // Keys are views, so their text outlives the index.
  std::vector<std::string> keys;
  for (int i = 0; i < 12; ++i) keys.push_back("k" + std::to_string(i));
  Index index;
  index.reserve(16);
  const std::uint64_t h = Index::hash("shared");
  for (int i = 0; i < 12; ++i) index.insert_or_assign(keys[static_cast<std::size_t>(i)], h, i);
  for (int i = 0; i < 12; ++i) {
    const int* found = index.find(keys[static_cast<std::size_t>(i)], h);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(*found, i);
  }
  EXPECT_EQ(index.find("k12", h), nullptr);
}

}  // namespace
}  // namespace tarnwick_platform::json_selection
