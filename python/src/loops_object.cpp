#include "loops_object.hpp"

#include <utility>

#include "interpreter.hpp"
#include "neighbours.hpp"
#include "python_calls.hpp"
#include "tarnwick_platform/core/loop_bodies.hpp"
#include "tarnwick_platform/daemon_thread.hpp"

namespace tarnwick_platform::python {
namespace {

py::object or_default(py::object given, py::object fallback) {
  return given.is_none() || !truth(given) ? std::move(fallback) : std::move(given);
}

// Made once at import and never freed: a loop thread may still run while the interpreter exits.
struct LoopThreadType {
  py::object type;      // the threading.Thread subclass
  py::object base_run;  // threading.Thread.run
};
LoopThreadType* loop_thread_type = nullptr;

// LoopThread.run(self): names the OS thread after self.name, then Thread.run(self), which calls
// the target (a loop body) and lets go of it when it returns.
void run_loop_thread(py::handle self) {
  SafeRef name = get_attr(self, "name");
  Py_ssize_t size = 0;
  const char* text =
      PyUnicode_Check(name.ptr()) ? PyUnicode_AsUTF8AndSize(name.ptr(), &size) : nullptr;
  if (text != nullptr) {
    name_this_thread_in_os({text, static_cast<std::size_t>(size)});
  } else {
    PyErr_Clear();  // the OS name is informative only
  }
  SafeRef args = py::make_tuple(self);
  SafeRef result = call(loop_thread_type->base_run, args);
}

py::object make_loop_thread(const char* name, py::object body) {
  SafeRef kwargs = py::dict(py::arg("target") = std::move(body), py::arg("name") = name,
                            py::arg("daemon") = true);
  SafeRef args = py::tuple();
  return call(loop_thread_type->type, args, kwargs);
}

// The `timeout` Thread.join is given for a limit in seconds: None (no limit) for +inf and for what
// threading cannot wait for (beyond TIMEOUT_MAX), the number itself otherwise (NaN included,
// which Thread.join refuses).
py::object join_limit(double seconds) {
  SafeRef threading =
      steal_or_throw(unwind_guarded([] { return PyImport_ImportModule("threading"); }));
  double most = real_number(get_attr(threading, "TIMEOUT_MAX"));
  if (seconds > most) return py::none();
  return py::float_(seconds);
}

// The C++ object of a ControlPlaneLoops instance, or null while it has none: before __init__
// ran, or before pybind11 has even laid the instance out (the collector may run while it does,
// and the memory is still all zero then).
ControlPlaneLoopsObject* constructed(PyObject* self) {
  auto* instance = reinterpret_cast<py::detail::instance*>(self);
  if (!instance->simple_layout && instance->nonsimple.values_and_holders == nullptr) return nullptr;
  py::detail::value_and_holder held = instance->get_value_and_holder(nullptr, false);
  if (!held || !held.holder_constructed()) return nullptr;
  return held.value_ptr<ControlPlaneLoopsObject>();
}

int traverse_loops(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));  // an instance of a heap type holds its type
  const ControlPlaneLoopsObject* loops = constructed(self);
  return loops != nullptr ? loops->traverse(visit, arg) : 0;
}

int clear_loops(PyObject* self) {
  if (ControlPlaneLoopsObject* loops = constructed(self)) loops->clear();
  return 0;
}

void dealloc_loops(PyObject* self) {
  // Out of the collector's sight before the C++ object is destroyed: letting go of its fields may
  // run a collection, which must not traverse it half destroyed.
  PyObject_GC_UnTrack(self);
  py::detail::pybind11_object_dealloc(self);
}

}  // namespace

void enable_cycle_collection(PyHeapTypeObject* heap_type) {
  PyTypeObject* type = &heap_type->ht_type;
  type->tp_flags |= Py_TPFLAGS_HAVE_GC;
  type->tp_traverse = traverse_loops;
  type->tp_clear = clear_loops;
  type->tp_dealloc = dealloc_loops;
}

int ControlPlaneLoopsObject::traverse(visitproc visit, void* arg) const {
  const PythonLoopHost& h = *host_;
  for (const py::object* held : {&h.registry, &h.dispatch_fn, &h.config, &h.sync_fn, &h.on_error,
                                 &stop_handle_, static_cast<const py::object*>(&threads_)}) {
    Py_VISIT(held->ptr());
  }
  return 0;
}

void ControlPlaneLoopsObject::clear() noexcept {
  PythonLoopHost& h = *host_;
  for (py::object* field : {&h.registry, &h.dispatch_fn, &h.config, &h.sync_fn, &h.on_error}) {
    *field = py::none();  // the field holds None before the old object is let go of
  }
  // In place, as the getter hands out this very list; shrinking a list cannot fail.
  if (PyList_SetSlice(threads_.ptr(), 0, PyList_GET_SIZE(threads_.ptr()), nullptr) != 0) {
    PyErr_Clear();
  }
}

ControlPlaneLoopsObject::ControlPlaneLoopsObject(py::object registry, py::object dispatch_fn,
                                                 py::object config, py::object sync_fn,
                                                 py::object on_error, py::object default_on_error)
    : host_(std::make_shared<PythonLoopHost>(
          std::move(registry), std::move(dispatch_fn), std::move(config),
          or_default(std::move(sync_fn), sync_all_fn()),
          or_default(std::move(on_error), std::move(default_on_error)))) {
  stop_handle_ = py::cast(std::shared_ptr<StopEvent>(host_, &host_->stop_event()));
}

void ControlPlaneLoopsObject::start(py::handle self) {
  // As written in Python: each body is the bound method looked up through the object now, and
  // both threads are listed in `_threads` before either starts, so that a callback of the first
  // pass already sees them there.
  py::object sync = make_loop_thread("cp-sync", get_attr(self, "_sync_loop"));
  py::object scheduler = make_loop_thread("cp-scheduler", get_attr(self, "_scheduler_loop"));
  py::list listed;
  listed.append(sync);
  listed.append(scheduler);
  threads_ = std::move(listed);
  call(get_attr(sync, "start"));
  call(get_attr(scheduler, "start"));
}

void ControlPlaneLoopsObject::stop(double timeout_seconds) {
  without_gil([&] { host_->stop_event().set(); });
  SafeRef limit = join_limit(timeout_seconds);
  SafeRef args = py::make_tuple(limit);
  // By index, as a `for` loop over the list: the list may change while a join waits.
  py::list threads = threads_;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(threads.ptr()); ++i) {
    SafeRef thread = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(threads.ptr(), i));
    SafeRef joined = call(get_attr(thread, "join"), args);
  }
}

void run_sync_loop(py::handle self) {
  MethodLoopHost host(self.cast<ControlPlaneLoopsObject&>().host(), self);
  without_gil([&] { core::sync_loop(host); });
}

void run_scheduler_loop(py::handle self) {
  MethodLoopHost host(self.cast<ControlPlaneLoopsObject&>().host(), self);
  without_gil([&] { core::scheduler_loop(host); });
}

void define_loop_thread_type() {
  py::object thread = py::module_::import("threading").attr("Thread");
  py::cpp_function run([](py::handle self) { run_loop_thread(self); }, py::name("run"),
                       py::doc("run(self)\n--\n\n"
                               "Names the thread in the operating system, then runs Thread.run."));
  py::dict members;
  members["run"] = steal_or_throw(PyInstanceMethod_New(run.ptr()));
  members["__module__"] = "tarnwick_platform.control_plane";
  members["__doc__"] =
      "A loop thread of ControlPlaneLoops: a threading.Thread whose name is also set in the "
      "operating system when it runs.";
  py::handle type_of_types(reinterpret_cast<PyObject*>(&PyType_Type));
  loop_thread_type = new LoopThreadType{
      type_of_types("LoopThread", py::make_tuple(thread), members), thread.attr("run")};
}

}  // namespace tarnwick_platform::python
