// The extension module `tarnwick_platform.control_plane`: the Python face of the control plane.
//
// Everything here is binding: argument names and kinds, defaults, where the GIL is given up. The
// algorithms are the library's (core/), run over Python objects by the files beside this one.

#include <pybind11/pybind11.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include "arguments.hpp"
#include "exceptions.hpp"
#include "interpreter.hpp"
#include "loop_host.hpp"
#include "loops_object.hpp"
#include "module_functions.hpp"
#include "neighbours.hpp"
#include "python_calls.hpp"
#include "python_selection.hpp"
#include "python_value.hpp"
#include "records.hpp"
#include "tarnwick_platform/core/config_resolution.hpp"
#include "tarnwick_platform/errors.hpp"
#include "tarnwick_platform/stop_event.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace tarnwick_platform::python {
namespace {

using Kind = Parameter::Kind;

// A Python-style time limit: None (or not given) waits without limit.
double limit_seconds(const py::object& timeout) {
  if (!timeout || timeout.is_none()) return std::numeric_limits<double>::infinity();
  return seconds_argument(timeout, "timeout");
}

// `given`, or None when an optional argument was left out.
py::object or_none(const py::object& given) { return given ? given : py::none(); }

constexpr Parameter kTimeoutParameter[] = {{"timeout", Kind::positional_or_keyword, false}};

// `now` as given (an aware datetime) or None; anything else fails here, naming the argument, before
// the registry is touched.
py::object checked_now(const py::object& now) {
  if (!now || now.is_none()) return py::none();
  int is_datetime =
      unwind_guarded([&] { return PyObject_IsInstance(now.ptr(), datetime_type().ptr()); });
  if (is_datetime < 0) throw py::error_already_set();
  if (is_datetime == 0) {
    throw TypeError("now: expected an aware datetime.datetime, got " + repr_text(now) + " (" +
                    Py_TYPE(now.ptr())->tp_name + ")");
  }
  SafeRef offset = call(get_attr(now, "utcoffset"));
  if (offset.is_none()) {
    throw TypeError(
        "now: expected an aware datetime.datetime (with a tzinfo, for instance "
        "datetime.now(UTC)), got the naive " +
        repr_text(now));
  }
  return now;
}

void default_log_error(const py::object& loop, const py::object& exc) {
  // str() of the exception is the host's code and may give up the GIL, as may the write.
  SafeRef loop_text = steal_or_throw(unwind_guarded([&] { return PyObject_Str(loop.ptr()); }));
  SafeRef exc_text = steal_or_throw(unwind_guarded([&] { return PyObject_Str(exc.ptr()); }));
  // sys.stderr is looked up at every call, so that a host that replaces it is heard.
  SafeRef sys = steal_or_throw(unwind_guarded([] { return PyImport_ImportModule("sys"); }));
  SafeRef stderr_stream = get_attr(sys, "stderr");
  SafeRef line = steal_or_throw(
      PyUnicode_FromFormat("[control-plane:%U] error: %U\n", loop_text.ptr(), exc_text.ptr()));
  SafeRef write = get_attr(stderr_stream, "write");
  SafeRef written = call(write, py::make_tuple(line));
}

void bind_stop_event(py::module_& m) {
  py::class_<StopEvent, std::shared_ptr<StopEvent>>(
      m, "StopEvent",
      "A one-way, thread-safe flag that the loop threads wait on with a time limit. It is created "
      "unset, set once, and never cleared.")
      .def(
          "set", [](StopEvent& event) { without_gil([&] { event.set(); }); },
          "set(self)\n--\n\n"
          "Sets the flag and wakes every waiter at once.")
      .def("is_set", &StopEvent::is_set,
           "is_set(self)\n--\n\n"
           "True once the flag is set.")
      .def(
          "wait",
          [](const StopEvent& event, const py::args& args, const py::kwargs& kwargs) {
            Arguments given("StopEvent.wait", kTimeoutParameter, args, kwargs);
            double seconds = limit_seconds(given[0]);
            return without_gil([&] { return event.wait(seconds); });
          },
          "wait(self, timeout=None)\n--\n\n"
          "Waits until the flag is set or `timeout` seconds have passed (None: without limit; "
          "zero or less: not at all). Returns True when the flag is set, False when the time "
          "passed. The GIL is released while it waits.");
}

void bind_loops(py::module_& m) {
  using Loops = ControlPlaneLoopsObject;
  auto field = [](py::object PythonLoopHost::*member) {
    return std::make_pair(
        [member](const Loops& loops) { return loops.host().*member; },
        [member](Loops& loops, py::object value) { loops.host().*member = std::move(value); });
  };
  py::class_<Loops> cls(
      m, "ControlPlaneLoops",
      "Runs the control plane in the background: the thread \"cp-sync\" calls sync_fn(registry) "
      "at start and then once per config.sync_interval_seconds, whenever some cloud provider "
      "with an API has credentials; the thread \"cp-scheduler\" runs dispatch_scheduled_tests("
      "registry, dispatch_fn, config) once per config.test_interval_seconds, the first one "
      "interval after it starts. An Exception raised by that work goes to on_error(loop, exc), "
      "with loop \"sync\" or \"scheduler\", and the loop goes on.",
      py::custom_type_setup(enable_cycle_collection));
  static constexpr Parameter kConstructorParameters[] = {{"registry"},
                                                         {"dispatch_fn"},
                                                         {"config"},
                                                         {"sync_fn", Kind::keyword_only, false},
                                                         {"on_error", Kind::keyword_only, false}};
  cls.def(py::init([](const py::args& args, const py::kwargs& kwargs) {
            Arguments given("ControlPlaneLoops", kConstructorParameters, args, kwargs);
            return std::make_unique<Loops>(given[0], given[1], given[2], or_none(given[3]),
                                           or_none(given[4]), module_global("_default_log_error"));
          }),
          "__init__(self, registry, dispatch_fn, config, *, sync_fn=None, on_error=None)\n--\n\n"
          "Holds the registry, the callbacks and the configuration; an absent or empty sync_fn "
          "or on_error becomes the cloud module's sync_all or _default_log_error, resolved now. "
          "Starts nothing.");
  struct Field {
    const char* name;
    py::object PythonLoopHost::*member;
    const char* doc;
  };
  for (auto [name, member, doc] :
       {Field{"registry", &PythonLoopHost::registry, "The registry both loops use."},
        Field{"dispatch_fn", &PythonLoopHost::dispatch_fn,
              "Called by each scheduling pass as dispatch_fn(node_ids=, mode=, parallel=)."},
        Field{"config", &PythonLoopHost::config,
              "The configuration; each loop reads its fields at each use."},
        Field{"sync_fn", &PythonLoopHost::sync_fn, "Called by the sync loop as sync_fn(registry)."},
        Field{"on_error", &PythonLoopHost::on_error,
              "Called as on_error(loop, exc) for an Exception raised by a loop's work."}}) {
    auto [get, set] = field(member);
    cls.def_property(name, get, set, doc);
  }
  cls.def_property_readonly("_stop", &Loops::stop_handle,
                            "The stop event both loops wait on; set by stop().")
      .def_property_readonly(
          "_threads", &Loops::thread_handles,
          "The two threading.Thread objects the last start() made: \"cp-sync\", then "
          "\"cp-scheduler\" (empty before the first start).")
      .def(
          "start", [](const py::object& self) { self.cast<Loops&>().start(self); },
          "start(self)\n--\n\n"
          "Creates the daemon threading.Threads \"cp-sync\" (target: self._sync_loop) and "
          "\"cp-scheduler\" (target: self._scheduler_loop), lists them in _threads and starts "
          "them in that order. Returns at once. Each running thread holds the object.")
      .def(
          "stop",
          [](Loops& loops, const py::args& args, const py::kwargs& kwargs) {
            static constexpr Parameter kParameters[] = {{"timeout", Kind::keyword_only, false}};
            Arguments given("ControlPlaneLoops.stop", kParameters, args, kwargs);
            loops.stop(given[0] ? limit_seconds(given[0]) : 5.0);
          },
          "stop(self, *, timeout=5.0)\n--\n\n"
          "Sets the stop event, then joins each listed thread for up to `timeout` seconds (None: "
          "without limit). A thread still busy after its join ends at its next wait.")
      .def(
          "_sync_loop", [](const py::object& self) { run_sync_loop(self); },
          "_sync_loop(self)\n--\n\n"
          "The body of \"cp-sync\", run on the calling thread; a Python exception that would end "
          "the thread is raised to the caller as it is.")
      .def(
          "_scheduler_loop", [](const py::object& self) { run_scheduler_loop(self); },
          "_scheduler_loop(self)\n--\n\n"
          "The body of \"cp-scheduler\", run on the calling thread; a Python exception that "
          "would end the thread is raised to the caller as it is.")
      .def(
          "_has_credentials_for_any",
          [](Loops& loops) {
            return without_gil([&] { return loops.host().has_credentials_for_any(); });
          },
          "_has_credentials_for_any(self)\n--\n\n"
          "True when some provider of cloud.providers_with_api() has credentials.");
  PythonLoopHost::remember_own_credentials_check(cls.attr("_has_credentials_for_any"));
}

}  // namespace
}  // namespace tarnwick_platform::python

PYBIND11_MODULE(control_plane, m) {
  namespace tp = tarnwick_platform::python;
  using tp::Arguments;
  using tp::Parameter;
  using Kind = Parameter::Kind;
  // Every docstring below opens with its signature in the form CPython reads for builtins
  // ("name(params)\n--\n\n"), so inspect.signature and help() give the real parameter names.
  py::options options;
  options.disable_function_signatures();

  m.doc() =
      "The control plane: keeps the fleet inventory fresh and schedules recurring tests of the "
      "fleet's nodes. It reads node and agent records from the trust registry, selects the nodes "
      "that may be tested now and hands their ids, in one call, to the host's dispatch "
      "callback.\n\n"
      "bound_modules names the neighbour modules bound at import (module name -> file).";
  m.attr("__version__") = TARNWICK_VERSION;

  tp::register_translations();
  try {
    tp::bind_neighbours(m);
  } catch (py::error_already_set& e) {
    // Raised as it is, the import's own failure would hide behind pybind11's generic
    // "initialization failed"; as a C++ exception its text becomes the ImportError's message.
    if (!e.matches(PyExc_ImportError)) throw;
    throw std::runtime_error(py::str(e.value()).cast<std::string>());
  }

  m.attr("UTC") = tp::utc();
  tp::define_records(m);

  static constexpr Parameter kResolveParameters[] = {{"raw", Kind::positional_or_keyword, false}};
  m.def(
      "_resolve_config",
      [](const py::args& args, const py::kwargs& kwargs) {
        Arguments given("_resolve_config", kResolveParameters, args, kwargs);
        const py::object& raw = given[0];
        if (!raw || raw.is_none()) {
          return tp::to_python(tarnwick_platform::core::resolve_config<py::object>(nullptr));
        }
        // The test mode is str() of its value, as Python code would take it: an exact str is the
        // very object (even one that is not valid UTF-8), anything else its text form.
        py::object test_mode;
        auto config = tarnwick_platform::core::resolve_config(
            &raw,
            [&](tarnwick_platform::control_plane::ControlPlaneConfig&, const py::object& value) {
              test_mode =
                  tp::steal_or_throw(tp::unwind_guarded([&] { return PyObject_Str(value.ptr()); }));
            });
        return tp::to_python(config, std::move(test_mode));
      },
      "_resolve_config(raw=None)\n--\n\n"
      "Builds a ControlPlaneConfig from a raw mapping of settings (or None): each of the five "
      "keys named like the fields is converted when present, defaults fill in the rest. Raises "
      "TypeError for a `raw` that is not a mapping or a value of a kind its field cannot take, "
      "and ValueError for one that cannot be read; the message names the key.");

  static constexpr Parameter kSelectParameters[] = {
      {"registry"},
      {"heartbeat_stale_after_seconds", Kind::keyword_only},
      {"now", Kind::keyword_only, false}};
  m.def(
      "select_test_targets",
      [](const py::args& args, const py::kwargs& kwargs) {
        Arguments given("select_test_targets", kSelectParameters, args, kwargs);
        double seconds = tp::seconds_argument(given[1], "heartbeat_stale_after_seconds");
        py::object now = tp::checked_now(given[2]);
        return tp::select_test_targets(given[0], seconds, now);
      },
      "select_test_targets(registry, *, heartbeat_stale_after_seconds, now=None)\n--\n\n"
      "Sorts every node record of `registry` into one list of a new ScheduleDecision, in "
      "registry order: lifecycle \"decommissioned\"; else no agent or no usable heartbeat; else "
      "a heartbeat older than the threshold (stale); else eligible. `now` (default: the current "
      "UTC time) is the reference instant. The ids listed are the records' own str objects. "
      "Like Python code, the call holds the GIL and gives other threads their turn every few "
      "dozen records; a thread that changes the registry's lists meanwhile is seen as a `for` "
      "loop over them would see it.");

  static constexpr Parameter kDispatchParameters[] = {
      {"registry"}, {"dispatch_fn"}, {"cfg"}, {"now", Kind::keyword_only, false}};
  m.def(
      "dispatch_scheduled_tests",
      [](const py::args& args, const py::kwargs& kwargs) {
        Arguments given("dispatch_scheduled_tests", kDispatchParameters, args, kwargs);
        py::object now = tp::checked_now(given[3]);
        return tp::scheduling_pass(given[0], given[1], given[2], now);
      },
      "dispatch_scheduled_tests(registry, dispatch_fn, cfg, *, now=None)\n--\n\n"
      "One scheduling pass: selects with cfg.heartbeat_stale_after_seconds and, when some node "
      "is eligible, calls dispatch_fn(node_ids=[...], mode=cfg.test_mode, "
      "parallel=cfg.test_parallel) once. Returns the decision, whose `eligible` is the very list "
      "the callback was given. The GIL is held and given up between records as by "
      "select_test_targets.");

  static constexpr Parameter kLogParameters[] = {{"loop"}, {"exc"}};
  m.def(
      "_default_log_error",
      [](const py::args& args, const py::kwargs& kwargs) {
        Arguments given("_default_log_error", kLogParameters, args, kwargs);
        tp::default_log_error(given[0], given[1]);
      },
      "_default_log_error(loop, exc)\n--\n\n"
      "Writes \"[control-plane:<loop>] error: <exc>\\n\" to sys.stderr as it is at the call.");

  tp::bind_stop_event(m);
  tp::define_loop_thread_type();
  tp::bind_loops(m);

  // Last, once every function is defined: help() then shows them as this module's functions.
  tp::rebind_as_module_functions(m, {"_resolve_config", "select_test_targets",
                                     "dispatch_scheduled_tests", "_default_log_error"});
}
