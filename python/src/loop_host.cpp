#include "loop_host.hpp"

#include <utility>

#include "neighbours.hpp"
#include "python_calls.hpp"
#include "tarnwick_platform/core/loop_bodies.hpp"

namespace tarnwick_platform::python {
namespace {

// ControlPlaneLoops._has_credentials_for_any as the class defines it; never released, as a loop
// thread may still use it while the interpreter exits.
PyObject* own_credentials_check = nullptr;

// A TypeError naming the configuration field, raised as a Python exception so that it leaves the
// loop body as every Python failure there does.
[[noreturn]] void throw_not_seconds(const char* field, py::handle value) {
  SafeRef shown = steal_or_throw(unwind_guarded([&] { return PyObject_Repr(value.ptr()); }));
  PyErr_Format(PyExc_TypeError, "config.%s: expected a number of seconds, got %U (%s)", field,
               shown.ptr(), Py_TYPE(value.ptr())->tp_name);
  throw py::error_already_set();
}

}  // namespace

PythonLoopHost::PythonLoopHost(py::object registry_in, py::object dispatch_in, py::object config_in,
                               py::object sync_in, py::object on_error_in)
    : registry(std::move(registry_in)),
      dispatch_fn(std::move(dispatch_in)),
      config(std::move(config_in)),
      sync_fn(std::move(sync_in)),
      on_error(std::move(on_error_in)) {}

PythonLoopHost::~PythonLoopHost() {
  py::object* fields[] = {&registry, &dispatch_fn, &config, &sync_fn, &on_error};
  if (interpreter_going_away()) {
    for (py::object* field : fields) (void)field->release();
    return;
  }
  GilLease gil;
  for (py::object* field : fields) drop(*field);  // a last reference may run a __del__
}

double PythonLoopHost::interval(const char* name) {
  return with_gil([&] {
    SafeRef cfg = config;
    SafeRef value = get_attr(cfg, name);
    // ControlPlaneConfig checks nothing, so a bad field is first met here; the message names it
    // (and so does the loop thread's report through threading.excepthook).
    if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) ||
        PyByteArray_Check(value.ptr())) {
      throw_not_seconds(name, value);
    }
    try {
      return real_number(value);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_TypeError)) throw;
    }
    throw_not_seconds(name, value);
  });
}

double PythonLoopHost::sync_interval_seconds() { return interval("sync_interval_seconds"); }
double PythonLoopHost::test_interval_seconds() { return interval("test_interval_seconds"); }

bool PythonLoopHost::has_credentials_for_any() {
  return with_gil([&] {
    SafeRef has_credentials = has_credentials_fn();
    SafeRef providers_with_api = providers_with_api_fn();
    SafeRef providers = call(providers_with_api);
    return core::has_credentials_for_any(Iteration(providers), [&](const py::object& provider) {
      SafeRef args = py::make_tuple(provider);
      SafeRef answer = call(has_credentials, args);
      return truth(answer);
    });
  });
}

void PythonLoopHost::remember_own_credentials_check(py::handle function) {
  // The class holds its methods as instancemethod descriptors; a bound method holds the function.
  PyObject* held = function.ptr();
  if (PyInstanceMethod_Check(held)) held = PyInstanceMethod_GET_FUNCTION(held);
  own_credentials_check = py::handle(held).inc_ref().ptr();
}

bool PythonLoopHost::has_credentials_for_any_of(py::handle self) {
  return with_gil([&] {
    SafeRef check = get_attr(self, "_has_credentials_for_any");
    PyObject* found = check.ptr();
    if (PyMethod_Check(found) && PyMethod_GET_SELF(found) == self.ptr() &&
        PyMethod_GET_FUNCTION(found) == own_credentials_check) {
      return has_credentials_for_any();  // neither overridden nor patched
    }
    SafeRef answer = call(check);
    return truth(answer);
  });
}

void PythonLoopHost::sync() {
  SafeRef fn = sync_fn;
  SafeRef args = py::make_tuple(registry);
  SafeRef result = call(fn, args);
}

void PythonLoopHost::scheduling_pass() {
  // The module's dispatch_scheduled_tests as it stands at this pass, as a Python loop would call
  // it: a host's patch or replacement of it is what runs.
  SafeRef pass = module_global("dispatch_scheduled_tests");
  SafeRef args = py::make_tuple(registry, dispatch_fn, config);
  SafeRef decision = call(pass, args);
}

void PythonLoopHost::report(std::string_view loop, const CaughtFailure& failure) {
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
  SafeRef reporter = on_error;
  SafeRef args = py::make_tuple(py::str(loop.data(), loop.size()), failure.value);
  const Handling handling(failure);
  SafeRef result = call(reporter, args);
}

}  // namespace tarnwick_platform::python
