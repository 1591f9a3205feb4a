#include "interpreter.hpp"

#include <pthread.h>
#include <unistd.h>

namespace tarnwick_platform::python {
namespace {

// Gives the thread Python's view of its OS name ("cp-sync", say), so that the host's code sees it
// as `threading.current_thread().name` and in logging's threadName. Python registers a thread it
// did not start as a dummy thread on first sight and keeps that entry, so once per thread is
// enough. The name is informative only: any failure here is dropped.
void adopt_os_thread_name() {
  thread_local bool adopted = false;
  if (adopted) return;
  adopted = true;
  char name[16] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0') return;
  unwind_guarded([&] {
    PyObject* threading = PyImport_ImportModule("threading");
    PyObject* current =
        threading ? PyObject_CallMethod(threading, "current_thread", nullptr) : nullptr;
    PyObject* text = current ? PyUnicode_FromString(name) : nullptr;
    if (text) (void)PyObject_SetAttrString(current, "name", text);
    Py_XDECREF(text);
    Py_XDECREF(current);
    Py_XDECREF(threading);
    PyErr_Clear();
  });
}

}  // namespace

bool interpreter_going_away() noexcept { return !Py_IsInitialized() || _Py_IsFinalizing(); }

void park_forever() noexcept {
  for (;;) ::pause();
}

GilLease::GilLease() {
  if (interpreter_going_away()) park_forever();
  const bool new_to_python = PyGILState_GetThisThreadState() == nullptr;
  state_ = unwind_guarded([] { return PyGILState_Ensure(); });
  if (new_to_python) adopt_os_thread_name();
}

GilLease::~GilLease() { PyGILState_Release(state_); }

}  // namespace tarnwick_platform::python
