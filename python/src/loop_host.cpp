#include "loop_host.hpp"

#include <mutex>
#include <utility>
#include <vector>

#include "neighbours.hpp"
#include "python_calls.hpp"
#include "tarnwick_platform/core/loop_bodies.hpp"
#include "tarnwick_platform/detail/no_destructor.hpp"

namespace tarnwick_platform::python {
namespace {

struct LiveHosts {
  std::mutex mutex;  // never held while Python runs
  std::vector<std::weak_ptr<PythonLoopHost>> hosts;
};

LiveHosts& live_hosts() {
  static detail::NoDestructor<LiveHosts> instance;  // used up to the very end
  return *instance;
}

// A TypeError naming the configuration field, raised as a Python exception so that it leaves the
// loop thread as every Python failure there does.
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
  return sealed([&] {
    SafeRef cfg = config;
    SafeRef value = get_attr(cfg, name);
    // ControlPlaneConfig checks nothing, so a bad field is first met here; the message names it
    // (the thread's one line on standard error carries it).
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
  return sealed([&] {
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

void PythonLoopHost::report(std::string_view loop, py::handle failure) {
  SafeRef reporter = on_error;
  SafeRef args = py::make_tuple(py::str(loop.data(), loop.size()), failure);
  SafeRef result = call(reporter, args);
}

void remember_for_exit(const std::shared_ptr<PythonLoopHost>& host) {
  LiveHosts& live = live_hosts();
  std::lock_guard lock(live.mutex);
  std::erase_if(live.hosts, [](const auto& weak) { return weak.expired(); });
  live.hosts.push_back(host);
}

void stop_all_at_exit() {
  std::vector<std::shared_ptr<PythonLoopHost>> hosts;
  {
    LiveHosts& live = live_hosts();
    std::lock_guard lock(live.mutex);
    for (const auto& weak : live.hosts) {
      if (auto host = weak.lock()) hosts.push_back(std::move(host));
    }
  }
  for (const auto& host : hosts) host->stop_event().set();
}

}  // namespace tarnwick_platform::python
