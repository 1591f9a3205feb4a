// simdjson's first stage, read through its private parser implementation, against what the seam
// assumes of it: the structural bound that sizes the index array (internal/structural_bound.hpp)
// is never below the count of structurals the first stage finds. FOREIGN LAYOUT: the one test
// file that calls simdjson's internals; the portable build, which never runs the staged parse,
// has nothing here to check.
#include "tarnwick_platform/foreign/simdjson_internals.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "json_shapes.hpp"
#include "tarnwick_platform/internal/structural_bound.hpp"

namespace tarnwick_platform {
namespace {

using json_shapes::repeated;

#if TARNWICK_SIMDJSON_INTERNALS
// The bound trims the index array of simdjson's first stage, which only the staged parse runs.
TEST(StructuralBound, IsNeverBelowWhatTheFirstStageFinds) {
  std::vector<std::string> texts = json_shapes::shapes();
  // Operators, quotes and scalars inside strings, escaped quotes, every kind of white space, and
  // lengths around the 16-byte blocks.
  texts.push_back(R"(["a:b,c{d}e[f]", "\"x\" y", "t\\\"", 12, true,"",-3])");
  texts.push_back(" \t\r\n{\"k\" :\t[ 1 ,2 , \"v\"] }");
  for (int n = 1; n < 40; ++n) texts.push_back(repeated("7", n));
  simdjson::dom::parser parser;
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 60));
    ASSERT_EQ(parser.allocate(text.size() + 64), simdjson::SUCCESS);
    simdjson::padded_string padded(text);
    ASSERT_EQ(parser.implementation->stage1(reinterpret_cast<const std::uint8_t*>(padded.data()),
                                            padded.size(), simdjson::stage1_mode::regular),
              simdjson::SUCCESS);
    EXPECT_GE(structural_upper_bound(text), parser.implementation->n_structural_indexes);
  }
}
#endif

}  // namespace
}  // namespace tarnwick_platform
