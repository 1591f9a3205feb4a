// The loop host of the library's loop bodies (core/loop_bodies.hpp) for a Python host.
//
// It holds what the two loop bodies use: the registry, the three callables, the configuration
// (all Python objects, read and called only with the GIL held) and the stop event (C++, waited on
// without the GIL). `ControlPlaneLoops` shares one with its StopEvent handle through a
// std::shared_ptr.
//
// The bodies run as the methods `_sync_loop` and `_scheduler_loop` of a ControlPlaneLoops, on
// the Python threads that `start` made (or on any thread that calls them), through a
// `MethodLoopHost`: the same host, with the credentials check dispatched through the object.
//
// Where the GIL is: a body holds it only while it calls into Python: reading an interval, the
// credentials check, one guarded sync or scheduling pass, the report to `on_error`. It never holds
// it while it waits. Once interpreter shutdown has begun it never takes it again
// (interpreter.hpp).
//
// Failures: `guarded` catches a Python exception that is an instance of `Exception` and hands the
// very exception object to `on_error`, with its traceback and as the exception being handled, as
// an except clause would, and a
// C++ failure of the library's own code as the Python exception it stands for; KeyboardInterrupt,
// SystemExit and every other BaseException pass. A Python exception that leaves the host (from the
// credentials check, an interval, `on_error`, or an uncaught BaseException) leaves the body as it
// is, as from a Python function: on a loop thread it reaches threading.excepthook.
//
// Thread-safety: the Python fields are touched only under the GIL, so the host's thread, or the
// host's code called by a loop, may rebind them (the attributes of ControlPlaneLoops) while the
// loops run, as on a Python object. Each section takes its own strong references to the fields it
// uses when it begins, so it runs to its end with the objects it began with.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>
#include <utility>

#include "exceptions.hpp"
#include "interpreter.hpp"
#include "python_calls.hpp"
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
  // The check itself: true at the first provider of cloud.providers_with_api() that
  // has_credentials answers true for.
  bool has_credentials_for_any();
  // `self._has_credentials_for_any()`, looked up through the object at each call. When the
  // lookup finds the class's own method (see `remember_own_credentials_check`), the check runs
  // here at once instead of through a second call into Python.
  bool has_credentials_for_any_of(py::handle self);
  // Records ControlPlaneLoops._has_credentials_for_any as bound at import; kept to the end. GIL
  // held.
  static void remember_own_credentials_check(py::handle function);
  // Only ever called inside `guarded`, which holds the GIL for them.
  void sync();
  void scheduling_pass();

  template <class Work>
  void guarded(std::string_view loop, Work&& work) {
    with_gil([&] {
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

  // Runs `section` with the GIL; whatever it throws passes.
  template <class Section>
  auto with_gil(Section&& section) -> decltype(section()) {
    GilLease gil;
    return section();
  }

  double interval(const char* name);
  // on_error(loop, failure) with the failure as the exception being handled, as in an except
  // clause: sys.exc_info() inside on_error gives it, and an exception on_error raises has it as
  // its __context__.
  void report(std::string_view loop, const CaughtFailure& failure);

  StopEvent stop_;
};

// The loop host as a body run as a method of the ControlPlaneLoops `self` sees it: the same host,
// except that the credentials check is `self._has_credentials_for_any()`, so that a subclass's
// override, or a patch of the class, is what the sync loop asks. `self` is borrowed: the method
// call that runs the body holds it.
class MethodLoopHost {
 public:
  MethodLoopHost(PythonLoopHost& host, py::handle self) noexcept : host_(host), self_(self) {}

  double sync_interval_seconds() { return host_.sync_interval_seconds(); }
  double test_interval_seconds() { return host_.test_interval_seconds(); }
  bool wait(double seconds) const { return host_.wait(seconds); }
  bool has_credentials_for_any() { return host_.has_credentials_for_any_of(self_); }
  void sync() { host_.sync(); }
  void scheduling_pass() { host_.scheduling_pass(); }
  template <class Work>
  void guarded(std::string_view loop, Work&& work) {
    host_.guarded(loop, std::forward<Work>(work));
  }

 private:
  PythonLoopHost& host_;
  py::handle self_;
};

}  // namespace tarnwick_platform::python
