// `select`'s direct reading of a fleet file (fleet_scan.hpp, direct_select.hpp) against the usual
// reading (read_fleet_text, a registry, select_test_targets): on every text, the direct reading
// either declines or gives the very bytes the usual one writes. The plain texts must not be
// declined, or the direct reading would be there for nothing.
#include "fleet/direct_select.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fleet/fleet_file.hpp"
#include "fleet/fleet_scan.hpp"
#include "fleet/mapped_fleet_text.hpp"
#include "inputs/json_output.hpp"
#include "scratch_directory_test_base.hpp"
#include "selection_cases.hpp"
#include "tarnwick_platform/control_plane.hpp"
#include "tarnwick_platform/json_document.hpp"
#include "tarnwick_platform/rfc3339.hpp"

namespace tarnwick_host {
namespace {

namespace cp = tarnwick_platform::control_plane;

// What write_decision_json writes for `decision`.
std::string written(const cp::ScheduleDecision& decision) {
  // open_memstream grows a malloc'd buffer and is bound to bring `data` and `size` up to date only
  // on a flush or close. The stream is therefore closed before the string is built from them, and
  // the buffer, which belongs to the caller, is freed after the copy.
  char* data = nullptr;
  std::size_t size = 0;
  std::FILE* out = ::open_memstream(&data, &size);
  write_decision_json(decision, out);
  std::fclose(out);
  std::string text(data, size);
  std::free(data);
  return text;
}

// Every age in the fleet table is measured against this instant. The literal is a valid RFC 3339
// time, which the dereference relies on, since it runs during static initialisation, before any
// test could report a failure.
const tarnwick_platform::Instant kNow = *tarnwick_platform::rfc3339::parse("2026-12-31T12:00:00Z");

// The usual reading's decision as the program writes it, or nullopt when it refuses the text.
std::optional<std::string> usual_decision(const std::string& text, double threshold,
                                          tarnwick_platform::Instant now = kNow) {
  // Reading, installing and selecting all sit inside the try, so a refusal at any of these stages
  // becomes nullopt. Only std::runtime_error and what derives from it counts as a refusal; another
  // exception type goes through and fails the test.
  try {
    FleetSnapshot fleet = read_fleet_text(text, "fleet.json");
    tarnwick_platform::registry::TrustRegistry registry;
    install_fleet(registry, fleet);
    return written(cp::select_test_targets(
        registry, {.heartbeat_stale_after_seconds = threshold, .now = now}));
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
}

// The direct reading's decision, or nullopt when it declines.
std::optional<std::string> direct_decision(const std::string& text, double threshold,
                                           tarnwick_platform::Instant now = kNow) {
  // simdjson reads a little past the end of its input, so the text is copied into a buffer with
  // the padding it needs. `padded` is declared first and lives until the function returns, so it
  // outlasts the scan and the selection made from it.
  simdjson::padded_string padded(text);
  std::optional<ScannedFleet> fleet = scan_fleet_text(padded);
  if (!fleet) return std::nullopt;
  // The worker count is left at its default here; SortsInPartsAsInOneWalk is the test that varies
  // it.
  return decision_json_text(select_scanned(*fleet, threshold, now));
}

// `answers` demands a decision from both readings. `may_decline` demands nothing by itself: the
// direct reading may still answer, but then the usual one must have answered too, with the same
// bytes. For a text that the usual reading refuses, this amounts to having to decline.
enum class Direct { answers, may_decline };

// `name` goes into the failure trace, so it should be unique enough to find the case in the table.
// `text` is a std::string because several cases are put together at run time or hold raw bytes.
struct FleetCase {
  const char* name;
  std::string text;
  Direct direct;
};

// The arguments are what goes between the brackets, pasted in without any checking, so a malformed
// piece reaches the readers as it stands. Two empty arguments give {"nodes": [], "agents": []}.
std::string fleet_of(const std::string& nodes, const std::string& agents) {
  return R"({"nodes": [)" + nodes + R"(], "agents": [)" + agents + "]}";
}

// `depth` counts the arrays alone: nested(2) holds "deep": [[1]]. The document, the node list and
// the record around them add three levels, so nested(300) is 303 levels deep at its innermost.
std::string nested(int depth) {
  return fleet_of(R"({"node_id": "n1", "deep": )" + std::string(depth, '[') + "1" +
                      std::string(depth, ']') + "}",
                  "");
}

// The record has count + 1 keys: node_id, then k0 up to k(count - 1). The repeated k0 comes last,
// with every other k key between it and the first one, so comparing neighbouring keys alone would
// miss it. `count` must be at least 1 for the last k0 to be a repeat.
std::string many_keys(int count, bool repeat_first) {
  std::string record = R"({"node_id": "n1")";
  for (int i = 0; i < count; ++i)
    record += ", \"k" + std::to_string(i) + "\": " + std::to_string(i);
  if (repeat_first) record += R"(, "k0": 0)";
  return fleet_of(record + "}", "");
}

// Both constants carry their JSON quotes, so they are pasted in as complete values. Against kNow
// the fresh heartbeat is 30 seconds old and the stale one 3600 seconds, which puts them on either
// side of the 60 second threshold.
const std::string kFresh = R"("2026-12-31T11:59:30Z")";
const std::string kStale = R"("2026-12-31T11:00:00Z")";

// A new case needs its `Direct` value chosen with care: mark it `answers` only if both readings
// must accept it under every threshold the test tries. When the direct reading could leave a valid
// text to the usual one, as with an integer beyond 64 bits, `may_decline` is right.
std::vector<FleetCase> cases() {
  return {
      // Plain fleets: answered.
      {"empty lists", fleet_of("", ""), Direct::answers},
      {"each list once",
       fleet_of(R"({"node_id": "a"}, {"node_id": "b", "lifecycle": "decommissioned"},
                   {"node_id": "c"}, {"node_id": "d"})",
                R"({"node_id": "a", "last_heartbeat": )" + kFresh +
                    R"(}, {"node_id": "d", "last_heartbeat": )" + kStale + "}"),
       Direct::answers},
      {"agents before nodes, other keys around",
       R"({"version": 3, "agents": [{"node_id": "a", "last_heartbeat": )" + kFresh +
           R"(, "tags": {"x": [1, 2.5, -3e2, true, false, null]}}], "meta": {"a": {"a": 1}},
            "nodes": [{"hostname": "h", "node_id": "a", "lifecycle": "active"}]})",
       Direct::answers},
      {"the last agent for an id wins",
       fleet_of(R"({"node_id": "a"})", R"({"node_id": "a", "last_heartbeat": )" + kFresh +
                                           R"(}, {"node_id": "a", "last_heartbeat": )" + kStale +
                                           "}"),
       Direct::answers},
      {"escapes in ids, keys and values are read unescaped",
       fleet_of(
           R"({"node\u005fid": "caf\u00e9 \"q\""}, {"node_id": "b", "lifecycle": "decommissione\u0064"},
                   {"node_id": "tab\there"})",
           R"({"node_id": "caf\u00e9 \"q\"", "last_heartbeat": "2026-12-31T11:59:30\u005a"})"),
       Direct::answers},
      {"ids that are not ASCII or need escaping when written",
       fleet_of(R"({"node_id": "żółw"}, {"node_id": "a\u0001b"}, {"node_id": ""})", ""),
       Direct::answers},
      {"heartbeats of other kinds are no heartbeat",
       fleet_of(R"({"node_id": "a"}, {"node_id": "b"}, {"node_id": "c"}, {"node_id": "d"})",
                R"({"node_id": "a", "last_heartbeat": 17}, {"node_id": "b", "last_heartbeat": null},
                   {"node_id": "c", "last_heartbeat": ["2026-12-31T11:59:30Z"]},
                   {"node_id": "d", "last_heartbeat": "yesterday"})"),
       Direct::answers},
      {"lifecycle of other kinds is in service",
       fleet_of(R"({"node_id": "a", "lifecycle": {"decommissioned": true}},
                   {"node_id": "b", "lifecycle": "Decommissioned"}, {"node_id": "c", "lifecycle": 1})",
                ""),
       Direct::answers},
      {"a node listed twice is listed twice", fleet_of(R"({"node_id": "a"}, {"node_id": "a"})", ""),
       Direct::answers},
      {"keys that differ only in length or case",
       fleet_of(R"({"node_id": "a", "node_i": 1, "Node_id": 2, "node_id ": 3})", ""),
       Direct::answers},
      {"a record of many distinct keys", many_keys(40, false), Direct::answers},
      {"the same key in sibling and nested objects",
       fleet_of(R"({"node_id": "a", "x": {"node_id": 1, "x": {"x": 2}}, "y": {"x": 3}})", ""),
       Direct::answers},
      {"whitespace everywhere",
       "\n\t { \"nodes\" :\r\n [ { \"node_id\" : \"a\" } ] , \"agents\" : [ ] } \n",
       Direct::answers},
      {"numbers at the edges of 64 bits",
       fleet_of(
           R"({"node_id": "a", "n": [9223372036854775807, -9223372036854775808, 18446744073709551615, 1e308, 5e-324]})",
           ""),
       Direct::answers},
      {"nesting a reader may well decline", nested(300), Direct::may_decline},
      {"nesting well within every limit", nested(50), Direct::answers},
      // Leniencies of the usual reading that the direct one leaves to it.
      {"a byte order mark", "\xEF\xBB\xBF" + fleet_of(R"({"node_id": "a"})", ""),
       Direct::may_decline},
      {"an integer beyond 64 bits",
       fleet_of(R"({"node_id": "a", "serial": 123456789012345678901234567890})", ""),
       Direct::may_decline},
      // Refused by the usual reading: the direct one must decline.
      {"a repeated key in a record", fleet_of(R"({"node_id": "a", "node_id": "b"})", ""),
       Direct::may_decline},
      {"a repeated key written once escaped",
       fleet_of(R"({"node_id": "a", "node\u005fid": "b"})", ""), Direct::may_decline},
      {"a repeated key deep inside",
       fleet_of(R"({"node_id": "a", "x": [{"y": {"k": 1, "k": 2}}]})", ""), Direct::may_decline},
      {"a repeated key past many keys", many_keys(40, true), Direct::may_decline},
      {"a repeated top-level list", R"({"nodes": [], "agents": [], "nodes": [{"node_id": "a"}]})",
       Direct::may_decline},
      {"no agents list", R"({"nodes": []})", Direct::may_decline},
      {"nodes not a list", R"({"nodes": {}, "agents": []})", Direct::may_decline},
      {"a record that is not an object", fleet_of(R"("a")", ""), Direct::may_decline},
      {"a record without node_id", fleet_of(R"({"id": "a"})", ""), Direct::may_decline},
      {"a node_id that is not text", fleet_of(R"({"node_id": 7})", ""), Direct::may_decline},
      {"an agent without node_id", fleet_of("", R"({"last_heartbeat": "x"})"), Direct::may_decline},
      {"a list at the top", "[]", Direct::may_decline},
      {"an empty text", "", Direct::may_decline},
      {"spaces only", "   ", Direct::may_decline},
      {"text after the document", fleet_of("", "") + " {}", Direct::may_decline},
      {"a brace after the document", fleet_of("", "") + "}", Direct::may_decline},
      {"two documents", fleet_of("", "") + fleet_of("", ""), Direct::may_decline},
      {"an unclosed document", R"({"nodes": [], "agents": [])", Direct::may_decline},
      {"an unclosed record", R"({"nodes": [{"node_id": "a"], "agents": []})", Direct::may_decline},
      {"a trailing comma in a list", fleet_of(R"({"node_id": "a"},)", ""), Direct::may_decline},
      {"a trailing comma in an object", fleet_of(R"({"node_id": "a",})", ""), Direct::may_decline},
      {"a missing colon", fleet_of(R"({"node_id" "a"})", ""), Direct::may_decline},
      {"a missing comma", fleet_of(R"({"node_id": "a" "x": 1})", ""), Direct::may_decline},
      {"a key that is not text", fleet_of(R"({"node_id": "a", 1: 2})", ""), Direct::may_decline},
      {"a bad escape", fleet_of(R"({"node_id": "a\qb"})", ""), Direct::may_decline},
      {"a bad escape in an ignored value", fleet_of(R"({"node_id": "a", "x": "\x"})", ""),
       Direct::may_decline},
      {"a bad escape in a key", fleet_of(R"({"node_id": "a", "\y": 1})", ""), Direct::may_decline},
      {"a lone surrogate", fleet_of(R"({"node_id": "\ud800"})", ""), Direct::may_decline},
      {"a raw control character",
       fleet_of("{\"node_id\": \"a\x01"
                "b\"}",
                ""),
       Direct::may_decline},
      {"bytes that are not UTF-8", fleet_of("{\"node_id\": \"a\xC3\x28\"}", ""),
       Direct::may_decline},
      {"not UTF-8 in an ignored key", fleet_of("{\"node_id\": \"a\", \"\xFF\": 1}", ""),
       Direct::may_decline},
      {"a short null", fleet_of(R"({"node_id": "a", "x": nul})", ""), Direct::may_decline},
      {"a null with more letters", fleet_of(R"({"node_id": "a", "x": nullx})", ""),
       Direct::may_decline},
      {"a short true", fleet_of(R"({"node_id": "a", "x": tru})", ""), Direct::may_decline},
      {"a truth value with more letters", fleet_of(R"({"node_id": "a", "x": falsey})", ""),
       Direct::may_decline},
      {"a bare word", fleet_of(R"({"node_id": "a", "x": yes})", ""), Direct::may_decline},
      {"a leading zero", fleet_of(R"({"node_id": "a", "x": 01})", ""), Direct::may_decline},
      {"a number without digits after the point", fleet_of(R"({"node_id": "a", "x": 1.})", ""),
       Direct::may_decline},
      {"a minus alone", fleet_of(R"({"node_id": "a", "x": -})", ""), Direct::may_decline},
      {"a number beyond a double", fleet_of(R"({"node_id": "a", "x": 1e400})", ""),
       Direct::may_decline},
      {"a number with letters", fleet_of(R"({"node_id": "a", "x": 12ab})", ""),
       Direct::may_decline},
      {"an unclosed text", R"({"nodes": [{"node_id": "a}], "agents": []})", Direct::may_decline},
      {"a closing bracket of the wrong kind", fleet_of(R"({"node_id": "a"])", ""),
       Direct::may_decline},
      {"a bad value in an ignored list", fleet_of(R"({"node_id": "a", "x": [1, ]})", ""),
       Direct::may_decline},
      {"a bad value at the top", R"({"nodes": [], "agents": [], "x": [})", Direct::may_decline},
  };
}

// The check runs one way: an answer from the direct reading must be backed by the usual one, while
// declining a text that the usual one accepts is a failure only for cases marked `answers`.
TEST(DirectSelect, AnswersAsTheUsualReadingOrDeclines) {
  // Zero, a negative number, infinity and NaN are where two versions of the age check would most
  // easily part. NaN compares false with everything, so "age > threshold" and "not (age <=
  // threshold)" agree on each ordinary number but give opposite results for it.
  const double thresholds[] = {60.0, 0.0, -1.0, std::numeric_limits<double>::infinity(),
                               std::numeric_limits<double>::quiet_NaN()};
  for (const FleetCase& c : cases()) {
    SCOPED_TRACE(c.name);
    for (double threshold : thresholds) {
      std::optional<std::string> usual = usual_decision(c.text, threshold);
      std::optional<std::string> direct = direct_decision(c.text, threshold);
      if (direct) {
        // This has to be an ASSERT: the next line dereferences `usual`, which is undefined for an
        // empty optional. It leaves the whole test, so the cases further down the table are not
        // tried after such a failure.
        ASSERT_TRUE(usual.has_value()) << "the usual reading refuses what the direct one read";
        EXPECT_EQ(*direct, *usual);
      }
      if (c.direct == Direct::answers) {
        // Checked apart from the direct reading, so that a mistake in the table, a text marked
        // `answers` that is not valid at all, shows up as such and not merely as a declined fleet.
        EXPECT_TRUE(usual.has_value());
        EXPECT_TRUE(direct.has_value()) << "declined a plain fleet";
      }
    }
  }
}

// A fleet of every outcome, large enough to be sorted in several parts.
std::string mixed_fleet(int count) {
  // Three remainders set the mix: multiples of 5 are decommissioned, multiples of 3 have no agent,
  // and of the rest multiples of 7 have a stale heartbeat. Thus n1 is eligible, n3 has no
  // heartbeat, n7 is stale, and n10 is decommissioned in spite of a fresh heartbeat.
  std::string nodes;
  std::string agents;
  for (int i = 0; i < count; ++i) {
    const std::string id = "\"n" + std::to_string(i) + "\"";
    if (i > 0) nodes += ", ";
    nodes +=
        "{\"node_id\": " + id + (i % 5 == 0 ? ", \"lifecycle\": \"decommissioned\"" : "") + "}";
    // The node has already been added by now, so skipping leaves a node without an agent and not a
    // gap in the node list.
    if (i % 3 == 0) continue;  // no agent
    // Testing i > 0, as for the nodes, would not do here: n0 has no agent, so the first one
    // written is n1, and the list would begin with a comma.
    if (!agents.empty()) agents += ", ";
    agents +=
        "{\"node_id\": " + id + ", \"last_heartbeat\": " + (i % 7 == 0 ? kStale : kFresh) + "}";
  }
  return fleet_of(nodes, agents);
}

// The parts of a large node list are sorted on several threads and joined in order.
TEST(DirectSelect, SortsInPartsAsInOneWalk) {
  const std::string text = mixed_fleet(1000);
  simdjson::padded_string padded(text);
  // One scan serves all the selections below, so a difference between them can come only from the
  // number of workers.
  std::optional<ScannedFleet> fleet = scan_fleet_text(padded);
  ASSERT_TRUE(fleet);
  const std::string one = decision_json_text(select_scanned(*fleet, 60.0, kNow, 1));
  // This ties the single walk to the usual reading; the loop then needs to compare with `one`
  // alone. An empty optional is unequal to any string, so a refusal by the usual reading fails
  // here as well.
  EXPECT_EQ(one, usual_decision(text, 60.0));
  // A thousand nodes split evenly in two but not in three or seven (3 * 333 + 1, 7 * 142 + 6), so
  // parts of unequal length are covered too.
  for (std::size_t workers : {2u, 3u, 7u}) {
    EXPECT_EQ(decision_json_text(select_scanned(*fleet, 60.0, kNow, workers)), one)
        << workers << " parts";
  }
}

// The selection's shared table of cases, each written as one fleet file.
TEST(DirectSelect, AnswersTheSharedSelectionCasesAsTheUsualReading) {
  // `table` must stay alive for the whole loop, because simdjson's arrays and values are views
  // into the parsed document. value_unsafe skips the error check, so the code below relies on
  // every case having the keys it asks for, with values of the right kind.
  auto table = tarnwick_test::load_selection_cases();
  std::size_t answered = 0;
  simdjson::dom::array all = table->root()["cases"].get_array().value_unsafe();
  for (tarnwick_platform::Value c : all) {
    SCOPED_TRACE(std::string(c["name"].get_string().value_unsafe()));
    // The two lists are written back to JSON text, since both readings start from the text of a
    // file and not from parsed values.
    std::string fleet =
        "{\"nodes\": " + tarnwick_platform::compact_json(c["nodes"].value_unsafe()) +
        ", \"agents\": " + tarnwick_platform::compact_json(c["agents"].value_unsafe()) + "}";
    // Each case brings its own instant and threshold, so kNow plays no part here.
    auto now = tarnwick_platform::rfc3339::parse(c["now"].get_string().value_unsafe());
    ASSERT_TRUE(now);
    const double threshold = tarnwick_test::selection_threshold(c["threshold"].value_unsafe());
    std::optional<std::string> usual = usual_decision(fleet, threshold, *now);
    // This test is stricter than the one over cases(): the two readings must agree on whether
    // there is an answer at all, so declining a fleet that the usual reading accepts is a failure
    // here.
    std::optional<std::string> direct = direct_decision(fleet, threshold, *now);
    // A case that fails the selection is a fleet file that the usual reading refuses.
    EXPECT_EQ(direct.has_value(), usual.has_value());
    if (direct && usual) {
      EXPECT_EQ(*direct, *usual);
      ++answered;
    }
  }
  // Without this count the test would also pass if the table were empty or both readings refused
  // every case, having compared no output at all.
  EXPECT_GT(answered, 0u);
}

// The base class supplies the scratch directory `dir_` and `write`, which creates a file there and
// returns its path.
class MappedFleetTextTest : public tarnwick_test::ScratchDirectoryTest {};

// A text that ends exactly at a page boundary reads its padding from the page after it.
TEST_F(MappedFleetTextTest, SelectsFromAFileThatFillsItsLastPage) {
  // The page size is asked for at run time because it differs between machines.
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::string text = fleet_of(R"({"node_id": "a"})", "");
  // The spaces go in just before the last brace, where JSON allows whitespace, so the text stays
  // valid and its last byte is the last byte of the page. It is 43 bytes long beforehand, so a
  // 4096 byte page takes 4053 spaces. The text must be shorter than a page, or the unsigned
  // subtraction would wrap around.
  text.insert(text.size() - 1, page - text.size(), ' ');
  ASSERT_EQ(text.size(), page);
  std::string path = write("page.json", text);
  // The limit equals the file's size, which is still within it.
  std::optional<DirectDecision> decision = select_fleet_file_directly(path, page, 60.0, kNow);
  ASSERT_TRUE(decision.has_value());
  // Node "a" has no agent record, so the one place for it is the list of nodes without a
  // heartbeat.
  EXPECT_EQ(decision->lists.skipped_no_heartbeat, std::vector<std::string_view>{"a"});
}

// The direct reading leaves every file it does not simply map to the usual reader, which says
// what is wrong.
TEST_F(MappedFleetTextTest, DeclinesWhatIsNoPlainFileWithinTheLimit) {
  std::string fleet = fleet_of("", "");
  EXPECT_FALSE(MappedFleetText::open(dir_ + "/missing.json", 1 << 20));
  // A directory can be opened for reading like a file, so a successful open is not enough to
  // accept a path.
  EXPECT_FALSE(MappedFleetText::open(dir_, 1 << 20));
  // mmap refuses a length of zero, so an empty file has nothing to map.
  EXPECT_FALSE(MappedFleetText::open(write("empty.json", ""), 1 << 20));
  // The limit is inclusive: this fleet is 27 bytes long, so 26 refuses it and 27, on the next
  // line, lets it through.
  EXPECT_FALSE(MappedFleetText::open(write("large.json", fleet), fleet.size() - 1));
  EXPECT_TRUE(MappedFleetText::open(write("fits.json", fleet), fleet.size()));
  // Here the file itself would map; it is the scan that fails on an unclosed object. Both kinds of
  // failure reach the caller as the same empty result.
  EXPECT_FALSE(select_fleet_file_directly(write("bad.json", "{"), 1 << 20, 60.0, kNow));
}

TEST_F(MappedFleetTextTest, TellsAFileThatChangedAfterItWasMapped) {
  std::string path = write("f.json", fleet_of("", ""));
  std::optional<MappedFleetText> mapped = MappedFleetText::open(path, 1 << 20);
  ASSERT_TRUE(mapped);
  EXPECT_TRUE(mapped->unchanged());
  // Setting the time needs no open for writing, so it works while the file is mapped. The bytes
  // and the length stay as they were, so the change has to be noticed from the file's times. A
  // step of ten seconds shows however coarse the file system's timestamps are.
  std::filesystem::last_write_time(
      path, std::filesystem::last_write_time(path) - std::chrono::seconds(10));
  EXPECT_FALSE(mapped->unchanged());
}

// While the text is mapped, nobody can open the file to write or cut it short (an open that
// does not wait is refused); once the mapping is gone, they can.
TEST_F(MappedFleetTextTest, KeepsWritersOutWhileMapped) {
  std::string path = write("f.json", fleet_of("", ""));
  {
    std::optional<MappedFleetText> mapped = MappedFleetText::open(path, 1 << 20);
    ASSERT_TRUE(mapped);
    // EWOULDBLOCK from such an open means that a lease is held on the file. Without O_NONBLOCK the
    // call would wait for the lease to be given up, while this same thread is the one holding it.
    // O_TRUNC asks for the most harmful change: reading a mapped page that lies beyond a file's
    // new end raises SIGBUS.
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NONBLOCK);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    // EXPECT does not stop the test, so if the open did succeed, the descriptor is closed here and
    // cannot disturb the second half.
    if (fd >= 0) ::close(fd);
  }
  // The block above has destroyed the mapping, and the same kind of open now succeeds at once.
  int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
}

// A file that someone has open to write may change while it is read: the usual reader copies it.
TEST_F(MappedFleetTextTest, DeclinesAFileOpenForWriting) {
  std::string path = write("f.json", fleet_of("", ""));
  // Nothing is written through this descriptor: that it is open is reason enough to decline.
  int writer = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  EXPECT_FALSE(MappedFleetText::open(path, 1 << 20));
  EXPECT_FALSE(select_fleet_file_directly(path, 1 << 20, 60.0, kNow));
  ::close(writer);
  // The same file is accepted once the writer has gone, which shows that the descriptor was the
  // cause and not the file's contents.
  EXPECT_TRUE(MappedFleetText::open(path, 1 << 20));
}

}  // namespace
}  // namespace tarnwick_host
