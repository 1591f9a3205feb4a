#include "tarnwick_platform/json_selection/registry_selection.hpp"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <type_traits>

#include "tarnwick_platform/core/target_selection.hpp"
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

  // Starts fetching the tape of an agent record that the walk is about to read. simdjson has no
  // public way to name a view's place in memory, so this reads the view's two words (the
  // document and the tape index) directly; the static_asserts pin the version whose layout that
  // is, and a different layout only stops the build, never a run.
  static void prefetch_record(const Value& record) noexcept {
    static_assert(simdjson::SIMDJSON_VERSION_MAJOR == 3,
                  "check the layout of simdjson::dom::element");
    struct TapeView {
      const simdjson::dom::document* document;
      std::size_t tape_index;
    };
    static_assert(sizeof(Value) == sizeof(TapeView) && std::is_trivially_copyable_v<Value>);
    TapeView view;
    std::memcpy(&view, &record, sizeof view);
    const std::uint64_t* tape = view.document->tape.get() + view.tape_index;
    __builtin_prefetch(tape);
    __builtin_prefetch(tape + 8);
  }

 private:
  static constexpr core::RecordReader<Value> kReader{};

  const registry::TrustRegistry& registry_;
  const double threshold_seconds_;
  const Instant moment_;
};

static_assert(core::RecordSource<RegistryRecordSource>);

}  // namespace

control_plane::ScheduleDecision select_test_targets(const registry::TrustRegistry& registry,
                                                    double threshold_seconds, Instant moment) {
  RegistryRecordSource source(registry, threshold_seconds, moment);
  return select_in_batches(source);
}

}  // namespace tarnwick_platform::json_selection
