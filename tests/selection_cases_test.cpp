// The selection's table of cases (tests/cases/selection_cases.json), run through the C++ library.
// The Python binding runs the same table (tests/python/test_selection_cases.py), so that a rule
// cannot come to differ between the two.
#include "selection_cases.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tarnwick_platform/control_plane.hpp"
#include "tarnwick_platform/errors.hpp"
#include "tarnwick_platform/json_document.hpp"
#include "tarnwick_platform/rfc3339.hpp"

namespace tarnwick_platform::control_plane {
namespace {

std::vector<std::string> ids_of(Value list) {
  std::vector<std::string> ids;
  simdjson::dom::array array = list.get_array().value_unsafe();
  for (Value id : array) {
    ids.emplace_back(id.get_string().value_unsafe());
  }
  return ids;
}

TEST(SelectionCases, EveryCaseOfTheSharedTable) {
  auto cases = tarnwick_test::load_selection_cases();
  std::size_t count = 0;
  simdjson::dom::array table = cases->root()["cases"].get_array().value_unsafe();
  for (Value c : table) {
    // Counted so that an empty table fails at the end instead of passing without checking
    // anything.
    ++count;
    std::string name(c["name"].get_string().value_unsafe());
    SCOPED_TRACE(name);
    registry::TrustRegistry registry;
    // Every case gets a fresh registry, but all of them install views into the one parsed table,
    // which is why the shared pointer is passed along.
    registry.replace(cases, c["nodes"].value_unsafe(), c["agents"].value_unsafe());
    auto now = rfc3339::parse(c["now"].get_string().value_unsafe());
    ASSERT_TRUE(now.has_value());
    const double threshold = tarnwick_test::selection_threshold(c["threshold"].value_unsafe());
    // Kept as a lambda so that an error case can make the call inside its try block.
    auto run = [&] {
      return select_test_targets(registry,
                                 {.heartbeat_stale_after_seconds = threshold, .now = *now});
    };

    Value expected_error;
    // The presence of an "error" key decides the kind of case; without it the lookup fails and
    // "decision" is read instead.
    if (c["error"].get(expected_error) == simdjson::SUCCESS) {
      std::string kind(expected_error["kind"].get_string().value_unsafe());
      std::string text(expected_error["text"].get_string().value_unsafe());
      try {
        (void)run();
        // Does not return, so the remaining cases still run.
        ADD_FAILURE() << "expected " << kind;
      } catch (const KeyError& e) {
        // The handler reached shows which type was thrown, and this compares it with the table: a
        // KeyError where "TypeError" was expected fails here. Exceptions of unrelated types leave
        // the loop and fail the whole test.
        EXPECT_EQ(kind, "KeyError") << e.what();
        EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
      } catch (const TypeError& e) {
        EXPECT_EQ(kind, "TypeError") << e.what();
        EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
      }
      continue;
    }
    Value expected = c["decision"].value_unsafe();
    ScheduleDecision decision = run();
    // Vector equality makes order count as well as membership, here and in the three skipped
    // lists.
    EXPECT_EQ(decision.eligible, ids_of(expected["eligible"].value_unsafe()));
    EXPECT_EQ(decision.skipped_decommissioned,
              ids_of(expected["skipped_decommissioned"].value_unsafe()));
    EXPECT_EQ(decision.skipped_no_heartbeat,
              ids_of(expected["skipped_no_heartbeat"].value_unsafe()));
    EXPECT_EQ(decision.skipped_stale, ids_of(expected["skipped_stale"].value_unsafe()));
  }
  EXPECT_GT(count, 0u) << "the table has no cases";
}

}  // namespace
}  // namespace tarnwick_platform::control_plane
