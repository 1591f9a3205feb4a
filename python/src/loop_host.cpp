#include "loop_host.hpp"

#include <utility>

#include "python_calls.hpp"

namespace tarnwick_platform::python {
namespace {

// A TypeError naming the configuration field, raised as a Python exception so that it leaves the
// loop body as every Python failure there does.
[[noreturn]] void throw_not_seconds(const char* field, py::handle value) {
  SafeRef shown = steal_or_throw(unwind_guarded([&] { return PyObject_Repr(value.ptr()); }));
  PyErr_Format(PyExc_TypeError, "config.%s: expected a number of seconds, got %U (%s)", field,
               shown.ptr(), Py_TYPE(value.ptr())->tp_name);
  throw py::error_already_set();
}

// threading.TIMEOUT_MAX, read once (a constant of the interpreter).
double timeout_max() {
  static const double most = [] {
    SafeRef threading =
        steal_or_throw(unwind_guarded([] { return PyImport_ImportModule("threading"); }));
    return real_number(get_attr(threading, "TIMEOUT_MAX"));
  }();
  return most;
}

// An attribute name as an interned str, made on first use (GIL held) and never released: a loop
// thread may still read attributes while the interpreter exits.
PyObject* name(const char* text) {
  PyObject* made = PyUnicode_InternFromString(text);
  if (made == nullptr) throw py::error_already_set();
  return made;
}

struct Names {
  PyObject* const config = name("config");
  PyObject* const stop = name("_stop");
  PyObject* const wait = name("wait");
  PyObject* const check = name("_has_credentials_for_any");
  PyObject* const sync_fn = name("sync_fn");
  PyObject* const registry = name("registry");
  PyObject* const dispatch_fn = name("dispatch_fn");
  PyObject* const on_error = name("on_error");
  PyObject* const pass = name("dispatch_scheduled_tests");
};

const Names& names() {
  static const Names* const made = new Names;  // the module's import makes it (see module.cpp)
  return *made;
}

}  // namespace

void ObjectLoopHost::prepare() {
  // Made here, at import, never first on a loop thread: making one imports, which may give up the
  // GIL inside a function-local static's initialisation, where a second thread would wait for it
  // holding the GIL.
  (void)names();
  (void)timeout_max();
}

SafeRef ObjectLoopHost::interval(const char* name) {
  SafeRef config = get_attr(self_, names().config);
  SafeRef value = get_attr(config, name);
  if (value.is_none()) return value;  // Event.wait(None): without limit
  if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) ||
      PyByteArray_Check(value.ptr())) {
    throw_not_seconds(name, value);
  }
  double seconds = 0;
  try {
    seconds = real_number(value);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;
    throw_not_seconds(name, value);
  }
  // Longer than threading can wait (an infinite interval included): as long as it takes.
  if (seconds > timeout_max()) return py::none();
  return py::float_(seconds);
}

bool ObjectLoopHost::wait(const SafeRef& interval) {
  SafeRef stop = get_attr(self_, names().stop);
  SafeRef wait = get_attr(stop, names().wait);
  SafeRef args = py::make_tuple(interval);
  SafeRef answer = call(wait, args);
  return truth(answer);
}

bool ObjectLoopHost::has_credentials_for_any() {
  SafeRef check = get_attr(self_, names().check);
  SafeRef answer = call(check);
  return truth(answer);
}

void ObjectLoopHost::sync() {
  SafeRef fn = get_attr(self_, names().sync_fn);
  SafeRef registry = get_attr(self_, names().registry);
  SafeRef args = py::make_tuple(registry);
  SafeRef result = call(fn, args);
}

void ObjectLoopHost::scheduling_pass() {
  // The module's dispatch_scheduled_tests as it stands at this pass, as a Python loop would call
  // it: a host's patch or replacement of it is what runs.
  PyObject* found =
      unwind_guarded([&] { return PyDict_GetItemWithError(module_globals_.ptr(), names().pass); });
  if (found == nullptr) {
    if (!PyErr_Occurred())
      PyErr_SetString(PyExc_NameError, "name 'dispatch_scheduled_tests' is not defined");
    throw py::error_already_set();
  }
  SafeRef pass = py::reinterpret_borrow<py::object>(found);
  SafeRef registry = get_attr(self_, names().registry);
  SafeRef dispatch_fn = get_attr(self_, names().dispatch_fn);
  SafeRef config = get_attr(self_, names().config);
  SafeRef args = py::make_tuple(registry, dispatch_fn, config);
  SafeRef decision = call(pass, args);
}

void ObjectLoopHost::report(std::string_view loop, const CaughtFailure& failure) {
  // The exception being handled while on_error runs, put back afterwards also when on_error
  // raises. The references given to PyErr_SetExcInfo are its own; `failure` keeps the exception
  // alive, so nothing is let go of for the last time here.
  class Handling {
   public:
    explicit Handling(const CaughtFailure& failure) {
      PyErr_GetExcInfo(&type_, &value_, &traceback_);
      PyErr_SetExcInfo(Py_XNewRef(failure.type.ptr()), Py_XNewRef(failure.value.ptr()),
                       Py_XNewRef(failure.traceback.ptr()));
    }
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;
    ~Handling() { PyErr_SetExcInfo(type_, value_, traceback_); }

   private:
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* traceback_ = nullptr;
  };
  SafeRef reporter = get_attr(self_, names().on_error);
  SafeRef args = py::make_tuple(py::str(loop.data(), loop.size()), failure.value);
  const Handling handling(failure);
  SafeRef result = call(reporter, args);
}

}  // namespace tarnwick_platform::python
