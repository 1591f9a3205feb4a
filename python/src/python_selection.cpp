#include "python_selection.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "neighbours.hpp"
#include "python_calls.hpp"
#include "python_value.hpp"
#include "tarnwick_platform/core/target_selection.hpp"
#include "tarnwick_platform/errors.hpp"

namespace tarnwick_platform::python {
namespace {

using Traits = core::ValueTraits<py::object>;

// A Python registry as a record source of the library's selection.
class PythonRecordSource {
 public:
  using Record = py::object;
  using Heartbeat = py::object;
  using Moment = py::object;

  explicit PythonRecordSource(py::handle registry) : registry_(registry) {}

  Iteration list_nodes() { return Iteration(call(get_attr(registry_, "list_nodes"))); }
  Iteration list_agents() { return Iteration(call(get_attr(registry_, "list_agents"))); }

  std::string_view node_id(const py::object& record, core::RecordKind kind, std::size_t index) {
    static const py::handle key = py::str("node_id").release();
    py::object id = get_item(record, key);
    if (!PyUnicode_Check(id.ptr())) {
      throw TypeError(std::string(core::record_kind_name(kind)) + " record at index " +
                      std::to_string(index) + ": \"node_id\" is " + Traits::quoted(id) +
                      ", not text");
    }
    std::string_view text = utf8_view(id);
    // The index and the decision refer to the id by view: keep the str alive for the whole call,
    // even if a callback meanwhile changes the record.
    ids_.push_back(std::move(id));
    return text;
  }

  static bool is_decommissioned(const py::object& node) {
    std::optional<py::object> lifecycle = Traits::find(node, "lifecycle");
    return lifecycle && PyUnicode_Check(lifecycle->ptr()) &&
           PyUnicode_CompareWithASCIIString(lifecycle->ptr(), "decommissioned") == 0;
  }

  static std::optional<py::object> heartbeat(const py::object& agent) {
    std::optional<py::object> raw = Traits::find(agent, "last_heartbeat");
    py::object parsed = call(parse_timestamp_fn(), py::make_tuple(raw ? *raw : py::none()));
    if (parsed.is_none()) return std::nullopt;
    return parsed;
  }

  static double age_seconds(const py::object& moment, const py::object& heartbeat) {
    py::object age = subtract(moment, heartbeat);
    return real_number(call(get_attr(age, "total_seconds")));
  }

 private:
  py::handle registry_;
  std::vector<py::object> ids_;
};

// A configuration object seen through the attributes the pass reads, each read when it is used.
struct ConfigAttribute {
  py::handle config;
  const char* name;
  py::object read() const { return get_attr(config, name); }
};

struct ConfigView {
  ConfigAttribute heartbeat_stale_after_seconds;
  ConfigAttribute test_mode;
  ConfigAttribute test_parallel;
};

py::list to_list(const std::vector<std::string>& ids) {
  py::list list(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) list[i] = py::str(ids[i]);
  return list;
}

}  // namespace

double threshold_seconds(py::handle value, const char* parameter) {
  if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) ||
      PyByteArray_Check(value.ptr())) {
    throw TypeError(std::string(parameter) + ": expected a number of seconds, got " +
                    Traits::quoted(py::reinterpret_borrow<py::object>(value)));
  }
  try {
    return real_number(value);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;
  }
  throw TypeError(std::string(parameter) + ": expected a number of seconds, got " +
                  Traits::quoted(py::reinterpret_borrow<py::object>(value)) + " (" +
                  Py_TYPE(value.ptr())->tp_name + ")");
}

control_plane::ScheduleDecision select_targets(py::handle registry, double threshold,
                                               py::handle now) {
  py::object moment = now.is_none() ? utc_now() : py::reinterpret_borrow<py::object>(now);
  PythonRecordSource source(registry);
  return core::select_targets(source, threshold, moment);
}

control_plane::ScheduleDecision scheduling_pass(py::handle registry, py::handle dispatch_fn,
                                                py::handle cfg, py::handle now,
                                                py::object* dispatched_ids) {
  const ConfigView config{
      {cfg, "heartbeat_stale_after_seconds"}, {cfg, "test_mode"}, {cfg, "test_parallel"}};
  return core::run_scheduling_pass(
      config,
      [&](const ConfigAttribute& threshold) {
        return select_targets(
            registry, threshold_seconds(threshold.read(), "cfg.heartbeat_stale_after_seconds"),
            now);
      },
      [&](const std::vector<std::string>& eligible, const ConfigAttribute& mode,
          const ConfigAttribute& parallel) {
        SafeRef mode_value = mode.read();
        SafeRef parallel_value = parallel.read();
        py::list node_ids = to_list(eligible);
        py::dict kwargs;
        kwargs["node_ids"] = node_ids;
        kwargs["mode"] = mode_value;
        kwargs["parallel"] = parallel_value;
        SafeRef result = call(dispatch_fn, py::tuple(), kwargs);
        if (dispatched_ids) *dispatched_ids = std::move(node_ids);
      });
}

}  // namespace tarnwick_platform::python
