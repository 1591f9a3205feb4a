#include "python_selection.hpp"

// clang-format off
#include <Python.h>
#include <datetime.h>
// clang-format on

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "agent_index.hpp"
#include "python_calls.hpp"
#include "python_value.hpp"
#include "record_prefetch.hpp"
#include "tarnwick_platform/core/selection_walk.hpp"
#include "tarnwick_platform/core/target_selection.hpp"
#include "tarnwick_platform/detail/no_destructor.hpp"
#include "tarnwick_platform/errors.hpp"

namespace tarnwick_platform::python {
namespace {

using Traits = core::ValueTraits<py::object>;
using Reader = core::RecordReader<py::object>;

// --- Process-wide pieces, made once with the GIL and never released (see neighbours.hpp). ---

PyObject* make_yield_point() {
  py::object code =
      steal_or_throw(Py_CompileString("lambda: None", "<control_plane>", Py_eval_input));
  py::dict globals;
  globals["__builtins__"] = py::handle(PyEval_GetBuiltins());
  return steal_or_throw(PyEval_EvalCode(code.ptr(), globals.ptr(), globals.ptr())).release().ptr();
}

// Made on first use, under the GIL; the datetime C API is imported for this file here too.
struct Prepared {
  Prepared() {
    PyDateTime_IMPORT;
    if (PyDateTimeAPI == nullptr) throw py::error_already_set();
    timezone_type = Py_TYPE(PyDateTime_TimeZone_UTC);
    // datetime.timezone.utcoffset, the C function itself: a built-in type's methods cannot be
    // replaced, so calling it directly is what the method call does, without finding it first.
    // It is taken from the method bound to UTC, through the C API alone (a static type's dict is
    // not kept in its type object from 3.12 on, and a method descriptor's fields are no part of the
    // C API).
    PyObject* bound = PyObject_GetAttrString(PyDateTime_TimeZone_UTC, "utcoffset");
    if (bound != nullptr && PyCFunction_Check(bound) &&
        (PyCFunction_GetFlags(bound) &
         (METH_O | METH_VARARGS | METH_KEYWORDS | METH_NOARGS | METH_FASTCALL)) == METH_O) {
      timezone_utcoffset = PyCFunction_GetFunction(bound);
    }
    Py_XDECREF(bound);
    PyErr_Clear();  // not found: the method call finds it at each use instead
  }

  const Reader reader;
  PyObject* const total_seconds = InternedKey::make("total_seconds").str;
  PyObject* const utcoffset = InternedKey::make("utcoffset").str;
  PyObject* const yield_point = make_yield_point();  // `lambda: None`: see TurnGiver
  PyObject* const node_id_key = InternedKey::make("node_id").str;
  PyObject* const heartbeat_key = InternedKey::make("last_heartbeat").str;
  PyObject* const parse_key = InternedKey::make("_parse_timestamp").str;
  PyObject* const append = InternedKey::make("append").str;
  PyTypeObject* timezone_type = nullptr;
  PyCFunction timezone_utcoffset = nullptr;  // null: found by the method call instead
};

const Prepared& prepared() {
  static detail::NoDestructor<Prepared> instance;
  return *instance;
}

// --- Giving other threads their turn. ---

// Every `kRecordsPerTurn` records the pass enters a Python function that does nothing. Entering
// Python code is where the interpreter gives the GIL to a thread that has waited for it longer
// than the switch interval (and runs pending signal handlers: Ctrl-C ends a long pass as it ends
// Python code). A bare release and retake would not do: it counts as a switch, so a waiting
// thread would never ask for the GIL and would only rarely win it.
class TurnGiver {
 public:
  static constexpr unsigned kRecordsPerTurn = 64;

  void after_record() {
    if (++records_ % kRecordsPerTurn == 0) give_turn();
  }

  std::size_t records() const { return records_; }

  void give_turn() {
    SafeRef result = steal_or_throw(unwind_guarded(
        [] { return PyObject_Vectorcall(prepared().yield_point, nullptr, 0, nullptr); }));
  }

 private:
  std::size_t records_ = 0;
};

// Gives the GIL up for a moment long enough that a thread already waiting for it takes it (a
// thread blocked on the GIL wakes within tens of microseconds once it is given up); a thread that
// got it runs until it next waits, and the pass goes on after it. Costs about a tenth of a
// millisecond when no thread waits, so a large pass does it once, at its end.
constexpr std::size_t kRecordsWorthAHandOver = 65536;

void offer_gil() {
  without_gil([] { std::this_thread::sleep_for(std::chrono::microseconds(100)); });
}

// --- Reading lists. ---

// Calls `visit(item, index)` for each item of `sequence` as a Python `for` loop reads it, holding a
// strong reference to the item for the visit. An exact list is read by index with its length
// read afresh at each step (as its iterator does), a tuple by index, anything else through its
// iterator.
template <class Visit>
void for_each_item(py::handle sequence, Visit&& visit) {
  PyObject* seq = sequence.ptr();
  if (PyList_CheckExact(seq) || PyTuple_CheckExact(seq)) {
    const bool is_list = PyList_CheckExact(seq);
    for (Py_ssize_t i = 0;; ++i) {
      Py_ssize_t size = is_list ? PyList_GET_SIZE(seq) : PyTuple_GET_SIZE(seq);
      if (i >= size) return;
      SafeRef item = py::reinterpret_borrow<py::object>(is_list ? PyList_GET_ITEM(seq, i)
                                                                : PyTuple_GET_ITEM(seq, i));
      visit(static_cast<const py::object&>(item), static_cast<std::size_t>(i));
    }
  }
  std::size_t index = 0;
  for (const py::object& item : Iteration(sequence)) visit(item, index++);
}

// --- Instants. ---

std::int64_t days_since_epoch(int year, int month, int day) {
  using namespace std::chrono;
  return sys_days(std::chrono::year(year) / month / day).time_since_epoch().count();
}

constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::int64_t kMicrosPerDay = 86'400 * kMicrosPerSecond;

// The wall-clock reading of an exact datetime, in microseconds since 1970-01-01 on its own clock.
std::int64_t local_micros(PyObject* dt) {
  return days_since_epoch(PyDateTime_GET_YEAR(dt), PyDateTime_GET_MONTH(dt),
                          PyDateTime_GET_DAY(dt)) *
             kMicrosPerDay +
         (PyDateTime_DATE_GET_HOUR(dt) * 3600 + PyDateTime_DATE_GET_MINUTE(dt) * 60 +
          PyDateTime_DATE_GET_SECOND(dt)) *
             kMicrosPerSecond +
         PyDateTime_DATE_GET_MICROSECOND(dt);
}

// The offset of a fixed `datetime.timezone`, in microseconds. Its utcoffset is a constant with no
// side effects, so asking it is the same as Python asking it with any datetime.
std::int64_t fixed_offset_micros(PyObject* tz) {
  if (tz == PyDateTime_TimeZone_UTC) return 0;
  PyCFunction utcoffset = prepared().timezone_utcoffset;
  SafeRef offset = steal_or_throw(unwind_guarded([&] {
    return utcoffset != nullptr ? utcoffset(tz, Py_None)
                                : PyObject_CallMethodOneArg(tz, prepared().utcoffset, Py_None);
  }));
  PyObject* delta = offset.ptr();
  return PyDateTime_DELTA_GET_DAYS(delta) * kMicrosPerDay +
         PyDateTime_DELTA_GET_SECONDS(delta) * kMicrosPerSecond +
         PyDateTime_DELTA_GET_MICROSECONDS(delta);
}

bool is_fixed_timezone(PyObject* tz) { return Py_TYPE(tz) == prepared().timezone_type; }

// The reference instant, read once per pass for the fast age.
struct MomentFields {
  bool exact = false;  // an exact datetime: the fields below are set
  std::int64_t local_us = 0;
  PyObject* tzinfo = nullptr;                   // borrowed from the moment, which the pass holds
  std::optional<std::int64_t> fixed_offset_us;  // when tzinfo is a datetime.timezone

  explicit MomentFields(py::handle moment) {
    PyObject* m = moment.ptr();
    if (!PyDateTime_CheckExact(m)) return;
    exact = true;
    local_us = local_micros(m);
    tzinfo = PyDateTime_DATE_GET_TZINFO(m);
    if (is_fixed_timezone(tzinfo)) fixed_offset_us = fixed_offset_micros(tzinfo);
  }
};

// --- The record source of the shared rules. ---

class PythonRecordSource {
 public:
  using Record = py::object;
  using Heartbeat = py::object;
  using Moment = py::object;

  // `module_globals` is the face's namespace, where `_parse_timestamp` is looked up at each
  // heartbeat, as the global name it is in Python code.
  PythonRecordSource(py::handle module_globals, const py::object& moment)
      : module_globals_(module_globals), moment_fields_(moment) {}

  std::optional<py::object> parse_heartbeat(const std::optional<py::object>& raw) {
    PyObject* parse = unwind_guarded(
        [&] { return PyDict_GetItemWithError(module_globals_.ptr(), prepared().parse_key); });
    if (parse == nullptr) {
      if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_NameError, "name '_parse_timestamp' is not defined");
      }
      throw py::error_already_set();
    }
    SafeRef held = py::reinterpret_borrow<py::object>(parse);  // the namespace may change meanwhile
    PyObject* args[2] = {nullptr, raw ? raw->ptr() : Py_None};
    py::object parsed = steal_or_throw(unwind_guarded([&] {
      return PyObject_Vectorcall(held.ptr(), args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    }));
    if (parsed.is_none()) return std::nullopt;
    return parsed;
  }

  double age_seconds(const py::object& moment, const py::object& heartbeat) {
    if (std::optional<double> fast = fast_age_seconds(heartbeat.ptr())) return *fast;
    SafeRef age = subtract(moment, heartbeat);
    SafeRef seconds = steal_or_throw(unwind_guarded(
        [&] { return PyObject_CallMethodNoArgs(age.ptr(), prepared().total_seconds); }));
    return real_number(seconds);
  }

 private:
  // (moment - heartbeat).total_seconds() without making a timedelta, where Python would call no
  // method but a fixed timezone's utcoffset; nullopt where the generic subtraction must run.
  std::optional<double> fast_age_seconds(PyObject* heartbeat) const {
    const MomentFields& m = moment_fields_;
    if (!m.exact || !PyDateTime_CheckExact(heartbeat)) return std::nullopt;
    PyObject* tz = PyDateTime_DATE_GET_TZINFO(heartbeat);
    std::int64_t age_us;
    if (tz == m.tzinfo) {
      // The same tzinfo object: Python subtracts the wall-clock readings and asks no offset.
      age_us = m.local_us - local_micros(heartbeat);
    } else if (m.fixed_offset_us && is_fixed_timezone(tz)) {
      age_us =
          (m.local_us - *m.fixed_offset_us) - (local_micros(heartbeat) - fixed_offset_micros(tz));
    } else {
      return std::nullopt;
    }
    // total_seconds() divides the exact microsecond count, correctly rounded; so does this while
    // the count is exact as a double (ages under 285 years).
    constexpr std::int64_t kExact = std::int64_t{1} << 53;
    if (age_us >= kExact || age_us <= -kExact) return std::nullopt;
    return static_cast<double>(age_us) / 1e6;
  }

  py::handle module_globals_;
  MomentFields moment_fields_;
};

static_assert(core::RecordSource<PythonRecordSource>);

// --- The decision. ---

// The decision's four lists, read once from the decision the face made; ids are appended as
// `list.append(id)` does (an exact list directly, anything else through its `append`).
//
// While the pass fills them, the exact lists are kept out of the cyclic garbage collector as long
// as every id in them is an object the collector does not track (a str, an int): such a list can
// be part of no reference cycle, so the collector has nothing to find in it, and a young list
// that grows to a million ids would otherwise make every collection that falls inside the pass
// (any thread's allocations may start one) visit each id, tens of milliseconds with the GIL held.
// CPython leaves dicts of such values untracked for the same reason. An id the collector tracks
// puts its list back at once, and every list is back when the pass ends, however it ends.
class DecisionLists {
 public:
  explicit DecisionLists(py::handle decision)
      : lists_{get_attr(decision, "eligible"), get_attr(decision, "skipped_decommissioned"),
               get_attr(decision, "skipped_no_heartbeat"), get_attr(decision, "skipped_stale")} {
    for (std::size_t i = 0; i < kLists; ++i) {
      PyObject* list = lists_[i].ptr();
      bool seen = false;  // one list object may be given for several outcomes
      for (std::size_t j = 0; j < i; ++j) seen = seen || lists_[j].ptr() == list;
      if (seen || !PyList_CheckExact(list) || !PyObject_GC_IsTracked(list)) continue;
      if (!all_untracked(list)) continue;
      PyObject_GC_UnTrack(list);
      untracked_[i] = true;
    }
  }

  ~DecisionLists() {
    for (std::size_t i = 0; i < kLists; ++i) retrack(i);
  }
  DecisionLists(const DecisionLists&) = delete;
  DecisionLists& operator=(const DecisionLists&) = delete;

  void append(core::Outcome outcome, const py::object& id) {
    const std::size_t at = core::outcome_index(outcome);
    PyObject* list = lists_[at].ptr();
    if (PyList_CheckExact(list)) {
      if (untracked_[at] && PyObject_GC_IsTracked(id.ptr())) retrack(at);
      if (PyList_Append(list, id.ptr()) != 0) throw py::error_already_set();
      return;
    }
    SafeRef result = steal_or_throw(unwind_guarded(
        [&] { return PyObject_CallMethodOneArg(list, prepared().append, id.ptr()); }));
  }

 private:
  static constexpr std::size_t kLists = core::kOutcomes;

  // True when no item of the exact list is tracked by the collector (an empty list: true).
  static bool all_untracked(PyObject* list) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
      if (PyObject_GC_IsTracked(PyList_GET_ITEM(list, i))) return false;
    }
    return true;
  }

  void retrack(std::size_t at) noexcept {
    if (!untracked_[at]) return;
    untracked_[at] = false;
    PyObject* list = lists_[at].ptr();
    if (!PyObject_GC_IsTracked(list)) PyObject_GC_Track(list);
  }

  SafeRef lists_[kLists];
  bool untracked_[kLists] = {false, false, false, false};
};

// The record's "node_id", as `record["node_id"]` reads it. An exact dict without it fails with
// KeyError('node_id'), noted with the record's place ("node record at index 3 has no
// \"node_id\""); any other record's subscription runs, and what it raises propagates as it is.
// The id may be any object (any hashable one finds its agent, as a dict key does).
py::object node_id_of(const py::object& record, core::RecordKind kind, std::size_t index) {
  PyObject* r = record.ptr();
  if (!PyDict_CheckExact(r)) return get_item(record, prepared().node_id_key);
  if (std::optional<py::object> id = dict_lookup(r, prepared().node_id_key)) return *std::move(id);
  core::MissingKeyError failure(
      std::string(core::record_kind_name(kind)) + " record at index " + std::to_string(index),
      "node_id");
  py::object error =
      steal_or_throw(PyObject_CallOneArg(PyExc_KeyError, py::str(failure.key()).ptr()));
  SafeRef noted = call(get_attr(error, "add_note"), py::make_tuple(py::str(failure.what())));
  PyErr_SetObject(PyExc_KeyError, error.ptr());
  throw py::error_already_set();
}

// The agent records by node id: the last record for an id wins. Fails at the first bad record.
void index_agents(AgentIndex& index, py::handle agents, TurnGiver& turns,
                  const RecordPrefetch& ahead) {
  for_each_item(agents, [&](const py::object& agent, std::size_t position) {
    if (position % RecordPrefetch::kBatch == 0) {
      if (position == 0) ahead.agents(agents.ptr(), 0, RecordPrefetch::kBatch);
      ahead.agents(agents.ptr(), position + RecordPrefetch::kBatch, RecordPrefetch::kBatch);
    }
    SafeRef id = node_id_of(agent, core::RecordKind::agent, position);
    index.insert_or_assign(id.ptr(), agent.ptr());
    turns.after_record();
  });
}

std::size_t length_if_known(py::handle sequence) {
  if (PyList_CheckExact(sequence.ptr()))
    return static_cast<std::size_t>(PyList_GET_SIZE(sequence.ptr()));
  if (PyTuple_CheckExact(sequence.ptr()))
    return static_cast<std::size_t>(PyTuple_GET_SIZE(sequence.ptr()));
  return 0;
}

}  // namespace

void prepare_selection() { (void)prepared(); }

double seconds_argument(py::handle value, const char* parameter) {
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

void select_into(py::handle decision, py::handle nodes, py::handle agents, double threshold,
                 py::handle moment_in, py::handle module_globals) {
  const Prepared& p = prepared();
  SafeRef moment = py::reinterpret_borrow<py::object>(moment_in);
  DecisionLists lists(decision);
  PythonRecordSource source(module_globals, moment);
  TurnGiver turns;

  // Complete before the first node is examined: a bad agent record fails the call first.
  AgentIndex index(length_if_known(agents));
  const RecordPrefetch ahead(index, p.node_id_key, p.heartbeat_key);
  index_agents(index, agents, turns, ahead);

  for_each_item(nodes, [&](const py::object& node, std::size_t position) {
    if (position % RecordPrefetch::kBatch == 0) {
      if (position == 0) ahead.nodes(nodes.ptr(), 0, RecordPrefetch::kBatch);
      ahead.nodes(nodes.ptr(), position + RecordPrefetch::kBatch, RecordPrefetch::kBatch);
    }
    SafeRef id = node_id_of(node, core::RecordKind::node, position);
    PyObject* found = index.find(id.ptr());
    SafeRef agent = found ? py::reinterpret_borrow<py::object>(found) : py::object();
    core::Outcome outcome =
        core::classify(source, p.reader, node, found ? &agent : nullptr, moment, threshold);
    lists.append(outcome, id);
    turns.after_record();
  });
  const std::size_t records_seen = turns.records();
  index.release([&] { turns.give_turn(); });
  // What follows the pass is the host's: most often letting go of the decision, whose lists at a
  // million ids take milliseconds to free and give no turn. A thread that began to wait for the
  // GIL near the pass's end would wait out the switch interval and then that too; handed the GIL
  // now, it waits for neither. A small pass is over too soon for that to matter.
  if (records_seen >= kRecordsWorthAHandOver) offer_gil();
}

}  // namespace tarnwick_platform::python
