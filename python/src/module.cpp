// The extension module `tarnwick_platform._control_plane`: the compiled core under the Python face
// `tarnwick_platform.control_plane` (python/tarnwick_platform/control_plane.py).
//
// The face holds the names, signatures, records and the loops object, and looks names up where
// Python code does; it calls in here for the work, whose rules are the library's (core/), run over
// Python objects by the files beside this one: the conversions of the raw configuration, the
// reading of a number of seconds, the selection's walk, the credentials walk and the loop bodies.
// Nothing here is public: the face's signatures are the interface, and each function below trusts
// it for the kinds of its arguments.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "exceptions.hpp"
#include "foreign/cpython_internals.hpp"
#include "interpreter.hpp"
#include "loop_host.hpp"
#include "python_calls.hpp"
#include "python_selection.hpp"
#include "python_value.hpp"
#include "tarnwick_platform/core/config_resolution.hpp"
#include "tarnwick_platform/core/loop_bodies.hpp"
#include "tarnwick_platform/daemon_thread.hpp"

namespace py = pybind11;

namespace tarnwick_platform::python {
namespace {

// The five values of a ControlPlaneConfig from `raw` (None: all defaults), in field order. A
// present value that already has its field's type (a float, an int that is not a bool, a str, or a
// subclass of one) is the very object found; every other one is the core's conversion of it.
py::tuple resolve_config(const py::object& raw) {
  if (raw.is_none()) {
    control_plane::ControlPlaneConfig defaults;
    return py::make_tuple(defaults.sync_interval_seconds, defaults.test_interval_seconds,
                          defaults.test_mode, defaults.test_parallel,
                          defaults.heartbeat_stale_after_seconds);
  }
  LookupRecording found;
  py::object test_mode;
  auto config =
      core::resolve_config(&raw, [&](control_plane::ControlPlaneConfig&, const py::object& value) {
        test_mode = PyUnicode_Check(value.ptr())
                        ? value
                        : steal_or_throw(unwind_guarded([&] { return PyObject_Str(value.ptr()); }));
      });
  auto kept_double = [&](std::string_view key, double converted) -> py::object {
    py::object given = found.find(key);
    if (given && PyFloat_Check(given.ptr())) return given;
    return py::float_(converted);
  };
  py::object parallel = found.find("test_parallel");
  if (!parallel || !PyLong_Check(parallel.ptr()) || PyBool_Check(parallel.ptr())) {
    parallel = py::int_(config.test_parallel);
  }
  return py::make_tuple(
      kept_double("sync_interval_seconds", config.sync_interval_seconds),
      kept_double("test_interval_seconds", config.test_interval_seconds),
      test_mode ? test_mode : py::str(config.test_mode), parallel,
      kept_double("heartbeat_stale_after_seconds", config.heartbeat_stale_after_seconds));
}

// True at the first provider of `providers` (walked once from the front) for which
// has_credentials(provider) is true.
bool has_credentials_for_any(const py::object& providers, const py::object& has_credentials) {
  return core::has_credentials_for_any(Iteration(providers), [&](const py::object& provider) {
    SafeRef args = py::make_tuple(provider);
    SafeRef answer = call(has_credentials, args);
    return truth(answer);
  });
}

void name_this_thread(const py::handle& name) {
  Py_ssize_t size = 0;
  const char* text =
      PyUnicode_Check(name.ptr()) ? PyUnicode_AsUTF8AndSize(name.ptr(), &size) : nullptr;
  if (text == nullptr) {
    PyErr_Clear();  // the OS name is informative only
    return;
  }
  name_this_thread_in_os({text, static_cast<std::size_t>(size)});
}

}  // namespace
}  // namespace tarnwick_platform::python

PYBIND11_MODULE(_control_plane, m) {
  namespace tp = tarnwick_platform::python;
  m.doc() =
      "The compiled core of tarnwick_platform.control_plane, which is the module to use: the "
      "functions here are its internals and check only what the face does not.";
  m.attr("__version__") = TARNWICK_VERSION;
  tp::register_translations();
  (void)tp::mapping_abc();  // imported now, never on a loop thread
  tp::remember_main_thread(
      py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>());
  tp::ObjectLoopHost::prepare();
  tp::prepare_selection();
  tp::foreign::check_dict_layout();  // before any selection peeks at a record

  m.def("resolve_config", &tp::resolve_config, py::arg("raw"),
        "The five values of a ControlPlaneConfig from a raw mapping of settings, or None.");
  m.def(
      "seconds",
      [](const py::handle& value, const std::string& name) {
        return tp::seconds_argument(value, name.c_str());
      },
      py::arg("value"), py::arg("name"),
      "A number of seconds as a float; text and values that are not real numbers raise a "
      "TypeError naming `name`.");
  m.def(
      "select_into",
      [](const py::handle& decision, const py::handle& nodes, const py::handle& agents,
         double threshold, const py::handle& moment, const py::dict& module_globals) {
        tp::select_into(decision, nodes, agents, threshold, moment, module_globals);
      },
      py::arg("decision"), py::arg("nodes"), py::arg("agents"), py::arg("threshold"),
      py::arg("moment"), py::arg("module_globals"),
      "Sorts each node record into the four lists of `decision`, in registry order.");
  m.def("has_credentials_for_any", &tp::has_credentials_for_any, py::arg("providers"),
        py::arg("has_credentials"),
        "True at the first provider for which has_credentials(provider) is true.");
  m.def(
      "sync_loop",
      [](const py::handle& self) {
        tp::ObjectLoopHost host(self, py::handle());
        tarnwick_platform::core::sync_loop(host);
      },
      py::arg("self"), "The body of \"cp-sync\" over the ControlPlaneLoops `self`.");
  m.def(
      "scheduler_loop",
      [](const py::handle& self, const py::dict& module_globals) {
        tp::ObjectLoopHost host(self, module_globals);
        tarnwick_platform::core::scheduler_loop(host);
      },
      py::arg("self"), py::arg("module_globals"),
      "The body of \"cp-scheduler\" over the ControlPlaneLoops `self`; the pass is the "
      "`dispatch_scheduled_tests` of `module_globals` at each turn.");
  m.def(
      "cpython_dict_layout_engaged", [] { return tp::foreign::dict_layout_engaged(); },
      "True when the selection's prefetch reads CPython's dict layout: built for it (CPython "
      "3.11, the default build), proved at import and not turned off by "
      "engage_cpython_dict_layout.");
  m.def(
      "engage_cpython_dict_layout", [](bool on) { return tp::foreign::engage_dict_layout(on); },
      py::arg("on"),
      "Turns the prefetch's read of CPython's dict layout off (False) or back on (True: only "
      "where it was proved at import), for the whole process, so that a benchmark can weigh it "
      "on the same records; returns cpython_dict_layout_engaged(). Decisions do not change.");
  m.def("name_this_thread", &tp::name_this_thread, py::arg("name"),
        "Sets the calling thread's name in the operating system (cut to what it keeps).");
}
