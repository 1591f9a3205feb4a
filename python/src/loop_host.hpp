// The loop host of the library's loop bodies (core/loop_bodies.hpp) over a Python
// ControlPlaneLoops object: the bodies of "cp-sync" and "cp-scheduler" as the face's
// `_sync_loop` and `_scheduler_loop` run them.
//
//   ObjectLoopHost host(self, module_globals);   // both borrowed from the method call
//   core::sync_loop(host);
//
// Everything the bodies use is read from the object at the moment of its use, as the same methods
// written in Python would read it: `self.config` and then its interval at each wait,
// `self._stop.wait(interval)`, `self._has_credentials_for_any()` at each check, `self.sync_fn`
// and `self.registry` at each sync, the module's `dispatch_scheduled_tests` (from the face's
// globals) and `self.registry`, `self.dispatch_fn`, `self.config` at each pass, `self.on_error` at
// each report. So a subclass's property, a patched method or a field rebound by the host's code is
// what the loop sees.
//
// The GIL: held throughout, as by Python code; the stop event's `wait` (a threading.Event) gives it
// up while it waits, as do the callbacks that block.
//
// The interval: None waits without limit (as Event.wait(None) does); a value of more seconds than
// threading can wait (an infinite one) also; text and other values that are not real numbers fail
// with a TypeError naming the field (the record checks nothing, so a bad field is first met here).
//
// Failures: `guarded` catches a Python exception that is an instance of `Exception` and hands the
// very exception object to `on_error`, with its traceback and as the exception being handled, as
// an except clause would, and a C++ failure of the library's own code as the Python exception it
// stands for; KeyboardInterrupt, SystemExit and every other BaseException pass. A Python exception
// that leaves the host (from the credentials check, an interval, the wait, `on_error`, or an
// uncaught BaseException) leaves the body as it is, as from a Python function: on a loop thread
// it reaches threading.excepthook.
//
// Every call into Python goes through python_calls.hpp, so that a daemon thread still running while
// the interpreter shuts down parks instead of unwinding through C++ frames (interpreter.hpp).
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

#include "exceptions.hpp"
#include "python_calls.hpp"

namespace tarnwick_platform::python {

namespace py = pybind11;

class ObjectLoopHost {
 public:
  ObjectLoopHost(py::handle self, py::handle module_globals) noexcept
      : self_(self), module_globals_(module_globals) {}

  // Makes the attribute names the hosts read, once (the module's import calls it). GIL held.
  static void prepare();

  // --- The loop-host interface of core/loop_bodies.hpp; GIL held. ---
  SafeRef sync_interval_seconds() { return interval("sync_interval_seconds"); }
  SafeRef test_interval_seconds() { return interval("test_interval_seconds"); }
  bool wait(const SafeRef& interval);
  bool has_credentials_for_any();
  void sync();
  void scheduling_pass();

  template <class Work>
  void guarded(std::string_view loop, Work&& work) {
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
  }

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

  // The `timeout` to hand to the stop event's wait for the config's field `name`.
  SafeRef interval(const char* name);
  // on_error(loop, failure) with the failure as the exception being handled, as in an except
  // clause: sys.exc_info() inside on_error gives it, and an exception on_error raises has it as
  // its __context__.
  void report(std::string_view loop, const CaughtFailure& failure);

  py::handle self_;
  py::handle module_globals_;
};

}  // namespace tarnwick_platform::python
