// The decision the `select` command prints is written by hand, piece by piece (json_output.cpp
// says why); it must be the very text nlohmann::ordered_json's dump(2) gives for the same object.
#include "inputs/json_output.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace tarnwick_host {
namespace {

using tarnwick_platform::control_plane::ScheduleDecision;

std::string written(const ScheduleDecision& decision) {
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* out = ::open_memstream(&buffer, &size);
  // A failed EXPECT only records the failure and goes on, and the helper returns a value, so
  // ASSERT could not be used here.
  EXPECT_NE(out, nullptr);
  write_decision_json(decision, out);
  // The stream sets buffer and size only when it is flushed or closed, so it must be closed before
  // they are read.
  std::fclose(out);
  // The explicit size takes the text as written, without stopping at a NUL byte.
  std::string text(buffer, size);
  // open_memstream allocates the buffer with malloc and leaves it to the caller to free, also
  // after the stream is closed.
  std::free(buffer);
  return text;
}

std::string dumped(const ScheduleDecision& decision) {
  // ordered_json keeps the keys in the order given here, so this order is part of what the
  // hand-written text must match.
  nlohmann::ordered_json object = {{"eligible", decision.eligible},
                                   {"skipped_decommissioned", decision.skipped_decommissioned},
                                   {"skipped_no_heartbeat", decision.skipped_no_heartbeat},
                                   {"skipped_stale", decision.skipped_stale}};
  // The false leaves non-ASCII text unescaped. The replace handler turns invalid UTF-8 into
  // U+FFFD, where the default handler would throw. dump ends without a newline, so one is added.
  return object.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::vector<std::string> many_ids(std::size_t count) {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < count; ++i) ids.push_back("node-" + std::to_string(i));
  return ids;
}

using Ids = std::vector<std::string>;

// The parameters stand in the same order as the keys in the output, so a case can leave out the
// later lists.
ScheduleDecision decision_of(Ids eligible, Ids decommissioned = {}, Ids no_heartbeat = {},
                             Ids stale = {}) {
  ScheduleDecision decision;
  decision.eligible = std::move(eligible);
  decision.skipped_decommissioned = std::move(decommissioned);
  decision.skipped_no_heartbeat = std::move(no_heartbeat);
  decision.skipped_stale = std::move(stale);
  return decision;
}

// The same decision as views into it, as `select`'s direct reading holds its ids.
DecisionViews views_of(const ScheduleDecision& decision) {
  // The views borrow the decision's strings, so the decision must outlive them. In the test below
  // the cases array keeps it alive.
  auto views = [](const Ids& ids) { return std::vector<std::string_view>(ids.begin(), ids.end()); };
  return {views(decision.eligible), views(decision.skipped_decommissioned),
          views(decision.skipped_no_heartbeat), views(decision.skipped_stale)};
}

struct DecisionCase {
  const char* name;
  ScheduleDecision decision;
};

TEST(DecisionJson, IsNlohmannsIndentedDumpByteForByte) {
  // Each case aims at one way the hand-written text could differ from the library's: the layout of
  // empty lists, escapes, bytes that are not valid UTF-8, and output longer than one chunk. The
  // NUL case gives its length, because a plain literal would end at the NUL.
  const DecisionCase cases[] = {
      {"all lists empty", decision_of({})},
      {"one list filled", decision_of({"fra-01", "fra-02"})},
      {"every list filled", decision_of({"fra-01"}, {"fra-08"}, {"sin-06", "iad-05"}, {"ams-07"})},
      {"quotes and backslashes", decision_of({"a\"b", "c\\d", "\\\"", ""})},
      {"control characters", decision_of({}, {}, {},
                                         {std::string("nul\0x", 5), "\x01\x1f", "line\nbreak\r",
                                          "tab\there", "\b\f", "esc\x1b[2J", "del\x7f"})},
      {"non-ASCII", decision_of({"zürich-01", "東京-01", "\xF0\x9F\x9B\xB0-01", "\xC2\x85"})},
      {"invalid UTF-8", decision_of({}, {}, {"bad\xff", "\xC3", "\xED\xA0\x80", "ok"})},
      // Past the 64 KiB chunk, so the text is written in several pieces.
      {"many ids", decision_of(many_ids(20000), {}, {}, many_ids(3))},
  };
  for (const DecisionCase& c : cases) {
    EXPECT_EQ(written(c.decision), dumped(c.decision)) << c.name;
    // The string builder must agree with the stream writer, so both are held to the same expected
    // text.
    EXPECT_EQ(decision_json_text(views_of(c.decision)), dumped(c.decision)) << c.name;
  }
}

TEST(DecisionJson, AFailedWriteThrows) {
  // Opening /dev/full succeeds but writing to it fails with no space left. A text this short fits
  // in the stdio buffer, so the error shows only once the bytes are pushed out, which must happen
  // before the functions return.
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  EXPECT_THROW(write_decision_json(decision_of({"fra-01"}), full), std::system_error);
  EXPECT_THROW(write_decision_text("{}\n", full), std::system_error);
  std::fclose(full);
}

}  // namespace
}  // namespace tarnwick_host
