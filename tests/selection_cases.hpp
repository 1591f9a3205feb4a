// The selection's shared table of cases (tests/cases/selection_cases.json, whose path the build
// passes as TARNWICK_SELECTION_CASES), read for a C++ test:
//
//   auto table = tarnwick_test::load_selection_cases();
//   for (tarnwick_platform::Value c : table->root()["cases"].get_array().value_unsafe()) {
//     double threshold = tarnwick_test::selection_threshold(c["threshold"].value_unsafe());
//   }
//
// Thread-safety: the test's own thread.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string_view>

#include "tarnwick_platform/json_document.hpp"
#include "tarnwick_platform/value.hpp"

namespace tarnwick_test {

// The parsed table; shared, since the records a test installs are views into it.
inline std::shared_ptr<const tarnwick_platform::JsonDocument> load_selection_cases() {
  std::ifstream file(TARNWICK_SELECTION_CASES);
  std::stringstream text;
  text << file.rdbuf();
  return std::make_shared<const tarnwick_platform::JsonDocument>(
      tarnwick_platform::JsonDocument::parse(text.str(), TARNWICK_SELECTION_CASES));
}

// A case's threshold: a number, or one of the words "inf", "-inf" and "nan".
inline double selection_threshold(tarnwick_platform::Value value) {
  std::string_view word;
  if (value.get_string().get(word) == simdjson::SUCCESS) {
    if (word == "inf") return std::numeric_limits<double>::infinity();
    if (word == "-inf") return -std::numeric_limits<double>::infinity();
    if (word == "nan") return std::numeric_limits<double>::quiet_NaN();
    ADD_FAILURE() << "unknown threshold word " << word;
    return 0;
  }
  double number = 0;
  EXPECT_EQ(value.get_double().get(number), simdjson::SUCCESS);
  return number;
}

}  // namespace tarnwick_test
