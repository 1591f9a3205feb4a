#include "loop_host.hpp"

#include <mutex>
#include <utility>
#include <vector>

#include "neighbours.hpp"
#include "python_calls.hpp"
#include "python_selection.hpp"
#include "tarnwick_platform/core/loop_bodies.hpp"

namespace tarnwick_platform::python {
namespace {

struct LiveHosts {
  std::mutex mutex;  // never held while Python runs
  std::vector<std::weak_ptr<PythonLoopHost>> hosts;
};

LiveHosts& live_hosts() {
  static LiveHosts* instance = new LiveHosts();  // leaked: used up to the very end
  return *instance;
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
  for (py::object* field : fields) {
    // A last reference may run a __del__, which may retake the GIL.
    unwind_guarded([&] { *field = py::object(); });
  }
}

double PythonLoopHost::interval(const char* name) {
  return sealed([&] { return real_number(get_attr(config, name)); });
}

double PythonLoopHost::sync_interval_seconds() { return interval("sync_interval_seconds"); }
double PythonLoopHost::test_interval_seconds() { return interval("test_interval_seconds"); }

bool PythonLoopHost::has_credentials_for_any() {
  return sealed([&] {
    py::object has_credentials = has_credentials_fn();
    return core::has_credentials_for_any(
        Iteration(call(providers_with_api_fn())), [&](const py::object& provider) {
          return truth(call(has_credentials, py::make_tuple(provider)));
        });
  });
}

void PythonLoopHost::sync() { call(sync_fn, py::make_tuple(registry)); }

void PythonLoopHost::scheduling_pass() {
  (void)python::scheduling_pass(registry, dispatch_fn, config, py::none());
}

void PythonLoopHost::report(std::string_view loop, py::handle failure) {
  call(on_error, py::make_tuple(py::str(loop.data(), loop.size()), failure));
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
