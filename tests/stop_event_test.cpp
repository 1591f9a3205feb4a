#include "tarnwick_platform/stop_event.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <latch>
#include <limits>
#include <stdexcept>
#include <vector>

namespace tarnwick_platform {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(StopEventTest, StartsUnsetAndStaysSetOnceSet) {
  StopEvent event;
  EXPECT_FALSE(event.is_set());
  event.set();
  EXPECT_TRUE(event.is_set());
  event.set();  // a second set changes nothing
  EXPECT_TRUE(event.is_set());
}

TEST(StopEventTest, WaitOnASetEventReturnsTrueForEveryLimit) {
  StopEvent event;
  event.set();
  for (const double seconds : {kInf, 1e300, 3600.0, 0.0, -1.0, -kInf}) {
    EXPECT_TRUE(event.wait(seconds)) << "limit " << seconds;
  }
}

TEST(StopEventTest, ZeroOrNegativeLimitReportsTheStateWithoutWaiting) {
  StopEvent event;
  // Unset: a blocking wait here would hang the test, so returning at all shows it did not wait.
  for (const double seconds : {0.0, -0.0, -1.0, -kInf}) {
    EXPECT_FALSE(event.wait(seconds)) << "limit " << seconds;
  }
}

TEST(StopEventTest, ShortLimitReturnsFalseAfterAtLeastTheLimit) {
  StopEvent event;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(event.wait(0.02));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(20));
  EXPECT_FALSE(event.is_set());
}

TEST(StopEventTest, NanLimitThrowsSayingSo) {
  StopEvent event;
  try {
    event.wait(std::numeric_limits<double>::quiet_NaN());
    FAIL() << "a NaN limit was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("NaN"), std::string::npos) << e.what();
  }
  event.set();
  EXPECT_THROW(event.wait(std::numeric_limits<double>::quiet_NaN()), std::invalid_argument);
}

// A waiter blocked with a long or unbounded limit wakes when another thread sets the event. The
// waiter announces itself just before waiting; whether `set` lands before or during its wait, the
// wait must return true, and it can only return at all because of `set`.
class BlockedWaiterTest : public ::testing::TestWithParam<double> {};

TEST_P(BlockedWaiterTest, IsWokenBySetFromAnotherThread) {
  StopEvent event;
  std::latch waiting(1);
  auto result = std::async(std::launch::async, [&] {
    waiting.count_down();
    return event.wait(GetParam());
  });
  waiting.wait();
  event.set();
  EXPECT_TRUE(result.get());
}

INSTANTIATE_TEST_SUITE_P(LongLimits, BlockedWaiterTest,
                         // 1e10 s (about 317 years) is just past what the steady clock's
                         // nanosecond ticks reach (about 292 years).
                         ::testing::Values(3600.0, kInf, 1e300, std::numeric_limits<double>::max(),
                                           1e10));

TEST(StopEventTest, SetWakesEveryWaiter) {
  StopEvent event;
  constexpr int kWaiters = 8;
  std::latch waiting(kWaiters);
  std::vector<std::future<bool>> results;
  for (int i = 0; i < kWaiters; ++i) {
    results.push_back(std::async(std::launch::async, [&] {
      waiting.count_down();
      return event.wait(kInf);
    }));
  }
  waiting.wait();
  event.set();
  for (auto& result : results) {
    EXPECT_TRUE(result.get());
  }
}

// What the setter wrote before `set` is visible to a waiter that returned true.
TEST(StopEventTest, SetPublishesEarlierWrites) {
  StopEvent event;
  int payload = 0;
  auto seen = std::async(std::launch::async, [&] {
    EXPECT_TRUE(event.wait(kInf));
    return payload;
  });
  payload = 42;
  event.set();
  EXPECT_EQ(seen.get(), 42);
}

}  // namespace
}  // namespace tarnwick_platform
