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
// very exception object to `on_error`, with its traceback as an except clause would set it, and a
// C++ failure of the library's own code as the Python exception it stands for; KeyboardInterrupt,
// SystemExit and every other BaseException pass. A Python exception that leaves the host (from the
// credentials check, an interval, `on_error`, or an uncaught BaseException) leaves a loop thread
// as an EscapedPythonError, made with the GIL held, and ends that loop's thread alone. A body run
// for a Python caller (`ForPythonCaller`) lets it leave unchanged instead.
//
// Thread-safety: the Python fields are touched only under the GIL, so the host's thread, or the
// host's code called by a loop, may rebind them (the attributes of ControlPlaneLoops) while the
// loops run, as on a Python object. Each section takes its own strong references to the fields it
// uses when it begins, so it runs to its end with the objects it began with.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string_view>

#include "exceptions.hpp"
#include "interpreter.hpp"
#include "python_calls.hpp"
#include "tarnwick_platform/stop_event.hpp"

namespace tarnwick_platform::python {

namespace py = pybind11;

// Marks the calling thread, while it lives, as running a loop body (or the credentials check) for
// a Python caller, as the methods _sync_loop, _scheduler_loop and _has_credentials_for_any do: a
// Python exception that leaves the host then reaches the caller as it is, as from any Python
// function. Nests; a loop thread is never marked but while its callbacks make such a call.
class ForPythonCaller {
 public:
  ForPythonCaller() noexcept : outer_(active_) { active_ = true; }
  ~ForPythonCaller() { active_ = outer_; }
  ForPythonCaller(const ForPythonCaller&) = delete;
  ForPythonCaller& operator=(const ForPythonCaller&) = delete;

  static bool active() noexcept { return active_; }

 private:
  static inline thread_local bool active_ = false;
  bool outer_;
};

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
      CaughtFailure failure;
      try {
        work();
        return;
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        failure = CaughtFailure(e);
      } catch (const std::exception& e) {
        failure.value = as_python_exception(e);
      }
      failure.attach_traceback();
      report(loop, failure.value);
    });
  }

  // The Python fields; GIL held to read or assign them.
  py::object registry;
  py::object dispatch_fn;
  py::object config;
  py::object sync_fn;
  py::object on_error;

 private:
  // A caught Python exception, held by references of its own: the error_already_set, which lets
  // go in a noexcept deleter, is then never the last owner of the exception or its traceback.
  struct CaughtFailure {
    CaughtFailure() = default;
    explicit CaughtFailure(const py::error_already_set& e)
        : type(e.type()), value(e.value()), traceback(e.trace()) {}
    // Sets value.__traceback__, as an except clause does.
    void attach_traceback() const {
      if (value && traceback) (void)PyException_SetTraceback(value.ptr(), traceback.ptr());
    }
    SafeRef type;
    SafeRef value;
    SafeRef traceback;
  };

  // Runs `section` with the GIL; a Python exception leaving it is converted (header), unless the
  // body runs for a Python caller.
  template <class Section>
  auto sealed(Section&& section) -> decltype(section()) {
    GilLease gil;
    if (ForPythonCaller::active()) return section();
    CaughtFailure failure;
    try {
      return section();
    } catch (py::error_already_set& e) {
      failure = CaughtFailure(e);
    }
    throw escaped(failure.value);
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
