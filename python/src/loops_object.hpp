// `ControlPlaneLoops` as the Python host sees it: the library's LoopLifecycle over a
// PythonLoopHost, with the attributes of the Python API.
//
//   loops = ControlPlaneLoops(registry, dispatch, config, on_error=report)
//   loops.start()              # threads "cp-sync" and "cp-scheduler", both daemon threads
//   ...
//   loops.stop(timeout=5.0)    # set the stop event, join each thread for up to 5 s
//
// `_stop` is always the same StopEvent object; `_threads` the same list object between two
// `start`s. The object does not stop its loops when it is collected: like threads that hold their
// object, the loop threads keep what they use alive and run until the stop event is set.
//
// Thread-safety: construct, `start` and `stop` from one controlling thread, GIL held on entry;
// `start` and `stop` give up the GIL while they create, start and join threads.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "loop_host.hpp"
#include "tarnwick_platform/core/loop_lifecycle.hpp"

namespace tarnwick_platform::python {

namespace py = pybind11;

class ControlPlaneLoopsObject {
 public:
  // An absent or empty (false) `sync_fn` / `on_error` is replaced by the module's `sync_all` /
  // `_default_log_error`, resolved now. Starts nothing, calls nothing else.
  ControlPlaneLoopsObject(py::object registry, py::object dispatch_fn, py::object config,
                          py::object sync_fn, py::object on_error, py::object default_on_error);

  void start();
  void stop(double timeout_seconds);

  PythonLoopHost& host() const noexcept { return *host_; }
  py::object stop_handle() const { return stop_handle_; }
  py::object thread_handles() const { return threads_; }

 private:
  void list_threads();

  std::shared_ptr<PythonLoopHost> host_;
  core::LoopLifecycle<PythonLoopHost> lifecycle_;
  py::object stop_handle_;  // the Python StopEvent over host_->stop_event()
  py::list threads_;        // the Python handles of lifecycle_.threads()
};

}  // namespace tarnwick_platform::python
