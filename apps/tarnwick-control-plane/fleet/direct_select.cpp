#include "fleet/direct_select.hpp"

#include <exception>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "fleet/mapped_fleet_text.hpp"
#include "fleet/scanned_records.hpp"
#include "tarnwick_platform/core/target_selection.hpp"
#include "tarnwick_platform/json_selection/batched_selection.hpp"
#include "tarnwick_platform/json_selection/heartbeat_age.hpp"
#include "tarnwick_platform/rfc3339.hpp"

namespace tarnwick_host {
namespace {

namespace core = tarnwick_platform::core;
using tarnwick_platform::Instant;
using Traits = core::ValueTraits<ScannedValue>;

// A list of scanned records as a range of record handles.
class ScannedList {
 public:
  class iterator {
   public:
    explicit iterator(const ScannedRecord* at) noexcept : at_(at) {}
    ScannedValue operator*() const noexcept { return ScannedValue::of(*at_); }
    iterator& operator++() noexcept {
      ++at_;
      return *this;
    }
    bool operator==(const iterator&) const noexcept = default;

   private:
    const ScannedRecord* at_;
  };

  explicit ScannedList(const ScannedRecordArray& records) noexcept : records_(records) {}
  iterator begin() const noexcept { return iterator(records_.begin()); }
  iterator end() const noexcept { return iterator(records_.end()); }
  std::size_t size() const noexcept { return records_.size(); }

 private:
  const ScannedRecordArray& records_;
};

// Scanned records as a record source of the shared rules and a batch source of the walk.
class ScannedSource {
 public:
  using Record = ScannedValue;
  using Heartbeat = Instant;
  using Moment = Instant;

  ScannedSource(const ScannedFleet& fleet, double threshold_seconds, Instant moment) noexcept
      : fleet_(fleet), threshold_seconds_(threshold_seconds), moment_(moment) {}

  ScannedList list_nodes() const noexcept { return ScannedList(fleet_.nodes); }
  ScannedList list_agents() const noexcept { return ScannedList(fleet_.agents); }

  std::string_view node_id(const ScannedValue& record, core::RecordKind kind,
                           std::size_t index) const {
    return Traits::text(kReader.node_id(record, kind, index));
  }

  core::Outcome classify(const ScannedValue& node, const ScannedValue* agent) {
    return core::classify(*this, kReader, node, agent, moment_, threshold_seconds_);
  }

  // As registry::_parse_timestamp reads a parsed value: text is read as RFC 3339, anything else
  // is no heartbeat.
  static std::optional<Instant> parse_heartbeat(const std::optional<ScannedValue>& raw) {
    if (!raw || Traits::kind(*raw) != core::ValueKind::text) return std::nullopt;
    return tarnwick_platform::rfc3339::parse(Traits::text(*raw));
  }

  static double age_seconds(Instant moment, Instant heartbeat) noexcept {
    return tarnwick_platform::json_selection::heartbeat_age_seconds(moment, heartbeat);
  }

  static void prefetch_record(const ScannedValue& record) noexcept {
    __builtin_prefetch(record.record());
  }

 private:
  static constexpr core::RecordReader<ScannedValue> kReader{};

  const ScannedFleet& fleet_;
  const double threshold_seconds_;
  const Instant moment_;
};

static_assert(core::RecordSource<ScannedSource>);

}  // namespace

tarnwick_platform::control_plane::ScheduleDecision select_scanned(const ScannedFleet& fleet,
                                                                  double threshold_seconds,
                                                                  Instant moment) {
  ScannedSource source(fleet, threshold_seconds, moment);
  return tarnwick_platform::json_selection::select_in_batches(source);
}

std::optional<tarnwick_platform::control_plane::ScheduleDecision> select_fleet_file_directly(
    const std::string& path, std::uint64_t max_bytes, double threshold_seconds,
    Instant moment) noexcept {
  try {
    auto t0 = std::chrono::steady_clock::now();
    std::optional<MappedFleetText> mapped = MappedFleetText::open(path, max_bytes);
    if (!mapped) return std::nullopt;
    auto t1 = std::chrono::steady_clock::now();
    std::optional<ScannedFleet> fleet = scan_fleet_text(mapped->text());
    if (!fleet) return std::nullopt;
    auto t2 = std::chrono::steady_clock::now();
    tarnwick_platform::control_plane::ScheduleDecision decision =
        select_scanned(*fleet, threshold_seconds, moment);
    auto t3 = std::chrono::steady_clock::now();
    if (getenv("TW_PROF")) fprintf(stderr, "map %.3f scan %.3f select %.3f\n", std::chrono::duration<double>(t1-t0).count(), std::chrono::duration<double>(t2-t1).count(), std::chrono::duration<double>(t3-t2).count());
    // The decision holds copies of the ids: a file that moved while they were read is read again.
    if (!mapped->unchanged()) return std::nullopt;
    return decision;
  } catch (const std::exception&) {
    // Memory ran out (or a record broke a rule of the scan, which it keeps no record of): the
    // usual way decides.
    return std::nullopt;
  }
}

}  // namespace tarnwick_host
