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

#include "exceptions.hpp"
#include "interpreter.hpp"
#include "loop_host.hpp"
#include "loops_object.hpp"
#include "neighbours.hpp"
#include "python_calls.hpp"
#include "python_selection.hpp"
#include "python_value.hpp"
#include "records.hpp"
#include "tarnwick_platform/core/config_resolution.hpp"
#include "tarnwick_platform/daemon_thread.hpp"
#include "tarnwick_platform/stop_event.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace tarnwick_platform::python {
namespace {

// A Python-style time limit: None waits without limit.
double limit_seconds(const py::object& timeout) {
  if (timeout.is_none()) return std::numeric_limits<double>::infinity();
  return threshold_seconds(timeout, "timeout");
}

void default_log_error(const py::object& loop, const py::object& exc) {
  // str() of the exception is the host's code and may give up the GIL, as may the write.
  py::object loop_text = steal_or_throw(unwind_guarded([&] { return PyObject_Str(loop.ptr()); }));
  py::object exc_text = steal_or_throw(unwind_guarded([&] { return PyObject_Str(exc.ptr()); }));
  // sys.stderr is looked up at every call, so that a host that replaces it is heard.
  py::object sys = steal_or_throw(unwind_guarded([] { return PyImport_ImportModule("sys"); }));
  SafeRef stderr_stream = get_attr(sys, "stderr");
  py::object line = steal_or_throw(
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
          "Sets the flag and wakes every waiter at once.")
      .def("is_set", &StopEvent::is_set, "True once the flag is set.")
      .def(
          "wait",
          [](const StopEvent& event, const py::object& timeout) {
            double seconds = limit_seconds(timeout);
            return without_gil([&] { return event.wait(seconds); });
          },
          py::arg("timeout") = py::none(),
          "Waits until the flag is set or `timeout` seconds have passed (None: without limit; "
          "zero or less: not at all). Returns True when the flag is set, False when the time "
          "passed. The GIL is released while it waits.");
}

void bind_daemon_thread(py::module_& m) {
  py::class_<DaemonThread, std::shared_ptr<DaemonThread>>(
      m, "DaemonThread",
      "The handle of one loop thread: a named thread that the process's exit does not wait for.")
      .def_property_readonly("name", &DaemonThread::name)
      .def_property_readonly("daemon", &DaemonThread::daemon)
      .def("is_alive", &DaemonThread::is_alive, "True while the thread runs its loop.")
      .def(
          "start", [](DaemonThread& thread) { without_gil([&] { thread.start(); }); },
          "Starts the thread; a second start raises RuntimeError.")
      .def(
          "join",
          [](DaemonThread& thread, const py::object& timeout) {
            double seconds = limit_seconds(timeout);
            (void)without_gil([&] { return thread.join(seconds); });
          },
          py::arg("timeout") = py::none(),
          "Waits until the thread has ended or `timeout` seconds have passed (None: without "
          "limit). Returns None, as threading.Thread.join does; ask is_alive() afterwards. The "
          "GIL is released while it waits.")
      .def("__repr__", [](const DaemonThread& thread) {
        return py::str("<DaemonThread({!r}, {}daemon)>")
            .format(thread.name(), thread.is_alive() ? "alive, " : "");
      });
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
      "with loop \"sync\" or \"scheduler\", and the loop goes on.");
  cls.def(py::init([](py::object registry, py::object dispatch_fn, py::object config,
                      py::object sync_fn, py::object on_error) {
            return std::make_unique<Loops>(
                std::move(registry), std::move(dispatch_fn), std::move(config), std::move(sync_fn),
                std::move(on_error), module_global("_default_log_error"));
          }),
          py::arg("registry"), py::arg("dispatch_fn"), py::arg("config"), py::kw_only(),
          py::arg("sync_fn") = py::none(), py::arg("on_error") = py::none());
  for (auto [name, member] : {std::pair{"registry", &PythonLoopHost::registry},
                              std::pair{"dispatch_fn", &PythonLoopHost::dispatch_fn},
                              std::pair{"config", &PythonLoopHost::config},
                              std::pair{"sync_fn", &PythonLoopHost::sync_fn},
                              std::pair{"on_error", &PythonLoopHost::on_error}}) {
    auto [get, set] = field(member);
    cls.def_property(name, get, set);
  }
  cls.def_property_readonly("_stop", &Loops::stop_handle)
      .def_property_readonly("_threads", &Loops::thread_handles)
      .def("start", &Loops::start,
           "Creates the daemon threads \"cp-sync\" and \"cp-scheduler\", lists them in _threads "
           "and starts them in that order. Returns at once.")
      .def("stop", &Loops::stop, py::kw_only(), py::arg("timeout") = 5.0,
           "Sets the stop event, then joins each listed thread for up to `timeout` seconds. A "
           "thread still busy after its join ends at its next wait.")
      .def(
          "_sync_loop",
          [](Loops& loops) {
            ForPythonCaller for_caller;
            without_gil([&] { core::sync_loop(loops.host()); });
          },
          "The body of \"cp-sync\", run on the calling thread; a Python exception that would end "
          "the thread is raised to the caller as it is.")
      .def(
          "_scheduler_loop",
          [](Loops& loops) {
            ForPythonCaller for_caller;
            without_gil([&] { core::scheduler_loop(loops.host()); });
          },
          "The body of \"cp-scheduler\", run on the calling thread; a Python exception that "
          "would end the thread is raised to the caller as it is.")
      .def(
          "_has_credentials_for_any",
          [](Loops& loops) {
            ForPythonCaller for_caller;
            return without_gil([&] { return loops.host().has_credentials_for_any(); });
          },
          "True when some provider of cloud.providers_with_api() has credentials.");
}

}  // namespace
}  // namespace tarnwick_platform::python

PYBIND11_MODULE(control_plane, m) {
  namespace tp = tarnwick_platform::python;
  m.doc() =
      "The control plane: keeps the fleet inventory fresh and schedules recurring tests of the "
      "fleet's nodes. It reads node and agent records from the trust registry, selects the nodes "
      "that may be tested now and hands their ids, in one call, to the host's dispatch callback.";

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

  m.def(
      "_resolve_config",
      [](const py::object& raw) {
        return tp::to_python(raw.is_none()
                                 ? tarnwick_platform::core::resolve_config<py::object>(nullptr)
                                 : tarnwick_platform::core::resolve_config(&raw));
      },
      py::arg("raw") = py::none(),
      "Builds a ControlPlaneConfig from a raw mapping of settings (or None): each of the five "
      "keys named like the fields is converted when present, defaults fill in the rest. Raises "
      "TypeError for a `raw` that is not a mapping or a value of a kind its field cannot take, "
      "and ValueError for one that cannot be read; the message names the key.");

  m.def(
      "select_test_targets",
      [](const py::object& registry, const py::object& threshold, const py::object& now) {
        double seconds = tp::threshold_seconds(threshold, "heartbeat_stale_after_seconds");
        return tp::to_python(tp::select_targets(registry, seconds, now));
      },
      py::arg("registry"), py::kw_only(), py::arg("heartbeat_stale_after_seconds"),
      py::arg("now") = py::none(),
      "Sorts every node record of `registry` into one list of a new ScheduleDecision, in "
      "registry order: lifecycle \"decommissioned\"; else no agent or no usable heartbeat; else "
      "a heartbeat older than the threshold (stale); else eligible. `now` (default: the current "
      "UTC time) is the reference instant.");

  m.def(
      "dispatch_scheduled_tests",
      [](const py::object& registry, const py::object& dispatch_fn, const py::object& cfg,
         const py::object& now) {
        py::object dispatched;
        tarnwick_platform::control_plane::ScheduleDecision decision =
            tp::scheduling_pass(registry, dispatch_fn, cfg, now, &dispatched);
        return tp::to_python(decision, dispatched);
      },
      py::arg("registry"), py::arg("dispatch_fn"), py::arg("cfg"), py::kw_only(),
      py::arg("now") = py::none(),
      "One scheduling pass: selects with cfg.heartbeat_stale_after_seconds and, when some node "
      "is eligible, calls dispatch_fn(node_ids=[...], mode=cfg.test_mode, "
      "parallel=cfg.test_parallel) once. Returns the decision.");

  m.def("_default_log_error", &tp::default_log_error, py::arg("loop"), py::arg("exc"),
        "Writes \"[control-plane:<loop>] error: <exc>\\n\" to sys.stderr as it is at the call.");

  tp::bind_stop_event(m);
  tp::bind_daemon_thread(m);
  tp::bind_loops(m);

  m.def("_stop_all_loops_at_exit", &tp::stop_all_at_exit,
        "Sets the stop event of every ControlPlaneLoops still alive (registered with atexit).");
  py::module_::import("atexit").attr("register")(m.attr("_stop_all_loops_at_exit"));
}
