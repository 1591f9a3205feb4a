#include "loops_object.hpp"

#include <utility>

#include "interpreter.hpp"
#include "neighbours.hpp"
#include "python_calls.hpp"

namespace tarnwick_platform::python {
namespace {

py::object or_default(py::object given, py::object fallback) {
  return given.is_none() || !truth(given) ? std::move(fallback) : std::move(given);
}

}  // namespace

ControlPlaneLoopsObject::ControlPlaneLoopsObject(py::object registry, py::object dispatch_fn,
                                                 py::object config, py::object sync_fn,
                                                 py::object on_error, py::object default_on_error)
    : host_(std::make_shared<PythonLoopHost>(
          std::move(registry), std::move(dispatch_fn), std::move(config),
          or_default(std::move(sync_fn), sync_all_fn()),
          or_default(std::move(on_error), std::move(default_on_error)))),
      lifecycle_(host_) {
  stop_handle_ = py::cast(std::shared_ptr<StopEvent>(host_, &host_->stop_event()));
  remember_for_exit(host_);
}

void ControlPlaneLoopsObject::start() {
  // Both threads are listed in `_threads` before either starts, so that a callback of the first
  // pass already sees them there.
  lifecycle_.create_and_list();
  list_threads();
  without_gil([&] { lifecycle_.start_listed(); });
}

void ControlPlaneLoopsObject::stop(double timeout_seconds) {
  without_gil([&] { lifecycle_.stop(timeout_seconds); });
}

void ControlPlaneLoopsObject::list_threads() {
  const auto& threads = lifecycle_.threads();
  if (threads.size() == threads_.size()) {
    bool same = true;
    for (std::size_t i = 0; i < threads.size() && same; ++i) {
      same = threads_[i].cast<std::shared_ptr<DaemonThread>>() == threads[i];
    }
    if (same) return;
  }
  py::list handles;
  for (const auto& thread : threads) handles.append(py::cast(thread));
  threads_ = std::move(handles);
}

}  // namespace tarnwick_platform::python
