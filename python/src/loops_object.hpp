// `ControlPlaneLoops` as the Python host sees it: the loop bodies of the library over a
// PythonLoopHost, run on Python threads, with the attributes of the Python API.
//
//   loops = ControlPlaneLoops(registry, dispatch, config, on_error=report)
//   loops.start()              # threading.Thread "cp-sync" and "cp-scheduler", both daemon
//   ...
//   loops.stop(timeout=5.0)    # set the stop event, join each thread for up to 5 s
//
// It behaves as the same class written in Python would:
// - `start` makes each thread with the body `self._sync_loop` / `self._scheduler_loop` as looked
//   up through the object then, and the sync loop asks `self._has_credentials_for_any()` at each
//   turn: a subclass's override, or a patch of the class, is what runs.
// - The threads are `threading.Thread`s (of a subclass that also names the thread in the
//   operating system), listed in `_threads` before either starts. A failure that ends one reaches
//   `threading.excepthook`, as on any Python thread.
// - Each running thread holds its object through its body, a bound method: the object lives as
//   long as either thread runs, and is let go when both have ended.
// - It takes part in cycle collection: a cycle through it (a callback bound to the host that holds
//   it, a thread listed but never started) is collected.
// - Nothing stops the loops at interpreter exit; the loop bodies never touch Python once
//   finalization has begun (interpreter.hpp).
//
// `_stop` is always the same StopEvent object; `_threads` the same list object between two
// `start`s.
//
// Thread-safety: construct, `start` and `stop` from one controlling thread, GIL held on entry.
// `stop` gives up the GIL while it waits (Thread.join does).
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "loop_host.hpp"

namespace tarnwick_platform::python {

namespace py = pybind11;

class ControlPlaneLoopsObject {
 public:
  // An absent or empty (false) `sync_fn` / `on_error` is replaced by the module's `sync_all` /
  // `_default_log_error`, resolved now. Starts nothing, calls nothing else.
  ControlPlaneLoopsObject(py::object registry, py::object dispatch_fn, py::object config,
                          py::object sync_fn, py::object on_error, py::object default_on_error);

  // Creates the thread "cp-sync" (body: self._sync_loop), then "cp-scheduler" (body:
  // self._scheduler_loop), both daemon threads; replaces `_threads` with a new list of the two;
  // starts them in that order. `self` is the Python object of this one. A failure before the
  // list is replaced leaves it unchanged; a failure to start a thread propagates with both listed.
  void start(py::handle self);
  // Sets the stop event, then joins each thread of `_threads` in list order, each with the whole
  // `timeout_seconds` (+inf or beyond threading.TIMEOUT_MAX: no limit; NaN: ValueError from
  // Thread.join, after the event is set).
  void stop(double timeout_seconds);

  // For the cycle collector (the class's tp_traverse): `visit` for each Python object held,
  // the host's fields included; returns the first nonzero answer, else 0. GIL held.
  int traverse(visitproc visit, void* arg) const;
  // For the cycle collector (tp_clear), breaking a cycle through this object: the host's fields
  // become None and `_threads` empty. `_stop` stays, as it holds no Python objects. GIL held.
  void clear() noexcept;

  PythonLoopHost& host() const noexcept { return *host_; }
  py::object stop_handle() const { return stop_handle_; }
  py::object thread_handles() const { return threads_; }

 private:
  std::shared_ptr<PythonLoopHost> host_;
  py::object stop_handle_;  // the Python StopEvent over host_->stop_event()
  py::list threads_;        // what `start` listed last
};

// The body of "cp-sync" and of "cp-scheduler", run on the calling thread as the methods
// `_sync_loop(self)` and `_scheduler_loop(self)`. GIL held on entry and on return, given up while
// the body waits. A Python exception that would end the thread is raised to the caller as it is.
void run_sync_loop(py::handle self);
void run_scheduler_loop(py::handle self);

// Makes the ControlPlaneLoops class (`heap_type`, before PyType_Ready) collectable by the cycle
// collector: an object that holds callbacks bound to its own host, or an unstarted thread whose
// target is its bound method, is let go of as a Python object would be. For
// py::custom_type_setup.
void enable_cycle_collection(PyHeapTypeObject* heap_type);

// The subclass of threading.Thread the loops run on: its `run` names the thread in the operating
// system after `name`, then runs Thread.run. Made at import (GIL held); never freed.
void define_loop_thread_type();

}  // namespace tarnwick_platform::python
