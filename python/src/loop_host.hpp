// The loop host of the library's loop bodies (core/loop_bodies.hpp) for a Python host.
//
// It holds what the two loop threads use: the registry, the three callables, the configuration
// (all Python objects, read and called only with the GIL held) and the stop event (C++, waited on
// without the GIL). `ControlPlaneLoops` shares one with its threads through a std::shared_ptr.
//
// Where the GIL is: a loop thread holds it only while it calls into Python: reading an interval,
// the credentials check, one guarded sync or scheduling pass, the report to `on_error`. It never
// holds it while it waits. Once interpreter shutdown has begun it never takes it again
// (interpreter.hpp).
//
// Failures: `guarded` catches a Python exception that is an instance of `Exception` and hands the
// very exception object to `on_error`, and a C++ failure of the library's own code as the Python
// exception it stands for; KeyboardInterrupt, SystemExit and every other BaseException pass. A
// Python exception that leaves the host (from the credentials check, an interval, `on_error`, or
// an uncaught BaseException) leaves as an EscapedPythonError, made with the GIL held, and ends that
// loop's thread alone.
//
// Thread-safety: the Python fields are touched only under the GIL, so the host's thread may
// rebind them (the attributes of ControlPlaneLoops) while the loops run, as on a Python object.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string_view>

#include "exceptions.hpp"
#include "interpreter.hpp"
#include "tarnwick_platform/stop_event.hpp"

namespace tarnwick_platform::python {

namespace py = pybind11;

class PythonLoopHost {
 public:
  // Stores everything as given; nothing is called. GIL held.
  PythonLoopHost(py::object registry, py::object dispatch_fn, py::object config, py::object sync_fn,
                 py::object on_error);
  // Lets go of the Python objects with the GIL, or leaks them once shutdown has begun.
  ~PythonLoopHost();
  PythonLoopHost(const PythonLoopHost&) = delete;
  PythonLoopHost& operator=(const PythonLoopHost&) = delete;

  StopEvent& stop_event() noexcept { return stop_; }

  // --- The loop-host interface; each runs on the calling (loop) thread, GIL not held. ---
  double sync_interval_seconds();
  double test_interval_seconds();
  bool wait(double seconds) const { return stop_.wait(seconds); }
  bool has_credentials_for_any();
  // Only ever called inside `guarded`, which holds the GIL for them.
  void sync();
  void scheduling_pass();

  template <class Work>
  void guarded(std::string_view loop, Work&& work) {
    sealed([&] {
      py::object failure;
      try {
        work();
        return;
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        failure = e.value();
      } catch (const std::exception& e) {
        failure = as_python_exception(e);
      }
      report(loop, failure);
    });
  }

  // The Python fields; GIL held to read or assign them.
  py::object registry;
  py::object dispatch_fn;
  py::object config;
  py::object sync_fn;
  py::object on_error;

 private:
  // Runs `section` with the GIL; a Python exception leaving it is converted (header).
  template <class Section>
  auto sealed(Section&& section) -> decltype(section()) {
    GilLease gil;
    try {
      return section();
    } catch (py::error_already_set& e) {
      throw escaped(e);
    }
  }

  double interval(const char* name);
  void report(std::string_view loop, py::handle failure);

  StopEvent stop_;
};

// Every host made since import, so that the exit hook can set each one's stop event.
void remember_for_exit(const std::shared_ptr<PythonLoopHost>& host);

// The exit hook, registered with `atexit` at import: sets the stop event of every host still alive,
// so that loops waiting at interpreter exit end at once instead of being cut off mid-wait.
void stop_all_at_exit();

}  // namespace tarnwick_platform::python
