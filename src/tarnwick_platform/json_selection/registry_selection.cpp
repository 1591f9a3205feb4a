#include "tarnwick_platform/json_selection/registry_selection.hpp"

#include <optional>
#include <string_view>

#include "tarnwick_platform/core/target_selection.hpp"
#include "tarnwick_platform/foreign/simdjson_internals.hpp"
#include "tarnwick_platform/json_selection/batched_selection.hpp"
#include "tarnwick_platform/json_selection/heartbeat_age.hpp"
#include "tarnwick_platform/value.hpp"

namespace tarnwick_platform::json_selection {
namespace {

using Traits = core::ValueTraits<Value>;

// The library's registry as a record source of the shared rules and a batch source of the walk.
class RegistryRecordSource {
 public:
  using Record = Value;
  using Heartbeat = Instant;
  using Moment = Instant;

  RegistryRecordSource(const registry::TrustRegistry& registry, double threshold_seconds,
                       Instant moment)
      : registry_(registry), threshold_seconds_(threshold_seconds), moment_(moment) {}

  registry::RecordList list_nodes() const { return registry_.list_nodes(); }
  registry::RecordList list_agents() const { return registry_.list_agents(); }

  std::string_view node_id(const Value& record, core::RecordKind kind, std::size_t index) const {
    return Traits::text(kReader.node_id(record, kind, index));
  }

  core::Outcome classify(const Value& node, const Value* agent) {
    return core::classify(*this, kReader, node, agent, moment_, threshold_seconds_);
  }

  static std::optional<Instant> parse_heartbeat(const std::optional<Value>& raw) {
    return registry::_parse_timestamp(raw);
  }

  static double age_seconds(Instant moment, Instant heartbeat) {
    return heartbeat_age_seconds(moment, heartbeat);
  }

  // Starts fetching the memory of an agent record that the walk is about to read (a no-op where
  // the element peek is off: foreign/simdjson_internals.hpp).
  void prefetch_record(const Value& record) const noexcept { prefetch_(record); }

 private:
  static constexpr core::RecordReader<Value> kReader{};

  const registry::TrustRegistry& registry_;
  const double threshold_seconds_;
  const Instant moment_;
  const foreign::ElementPrefetch prefetch_;
};

static_assert(core::RecordSource<RegistryRecordSource>);

}  // namespace

control_plane::ScheduleDecision select_test_targets(const registry::TrustRegistry& registry,
                                                    double threshold_seconds, Instant moment) {
  RegistryRecordSource source(registry, threshold_seconds, moment);
  return select_in_batches(source);
}

}  // namespace tarnwick_platform::json_selection
