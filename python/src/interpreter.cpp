#include "interpreter.hpp"

#include <pthread.h>
#include <unistd.h>

namespace tarnwick_platform::python {
namespace {

// Gives the thread Python's view of its OS name ("cp-sync", say), so that the host's code sees it
// as `threading.current_thread().name` and in logging's threadName. Python registers a thread it
// did not start as a dummy thread on first sight and keeps that entry, so once per thread is
// enough. The name is informative only: any failure here is dropped. GIL held.
void adopt_os_thread_name() {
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

// The thread state Python made for this thread at its first lease, held (one PyGILState_Ensure
// that is never matched while the thread lives) so that each later lease reuses it. At the
// thread's end it is let go with the GIL, which clears it and so runs the finalizers of what
// Python kept for the thread; once shutdown has begun it is left to the process's exit instead.
class KeptThreadState {
 public:
  KeptThreadState() = default;
  KeptThreadState(const KeptThreadState&) = delete;
  KeptThreadState& operator=(const KeptThreadState&) = delete;

  // Makes the calling thread's thread state and keeps it, GIL not held on entry or on return.
  void keep() {
    kept_ = unwind_guarded([] { return PyGILState_Ensure(); });
    held_ = true;
    adopt_os_thread_name();
    (void)PyEval_SaveThread();
  }

  ~KeptThreadState() {
    if (!held_ || interpreter_going_away()) return;
    PyThreadState* state = PyGILState_GetThisThreadState();
    if (state == nullptr) return;
    unwind_guarded([state] { PyEval_RestoreThread(state); });
    // The last release of the thread's state: clears it (finalizers may run) and gives up the GIL.
    unwind_guarded([this] { PyGILState_Release(kept_); });
  }

 private:
  PyGILState_STATE kept_ = PyGILState_UNLOCKED;
  bool held_ = false;
};

}  // namespace

bool interpreter_going_away() noexcept { return !Py_IsInitialized() || _Py_IsFinalizing(); }

void park_forever() noexcept {
  for (;;) ::pause();
}

GilLease::GilLease() {
  if (interpreter_going_away()) park_forever();
  if (PyGILState_GetThisThreadState() == nullptr) {
    thread_local KeptThreadState kept;
    kept.keep();
  }
  state_ = unwind_guarded([] { return PyGILState_Ensure(); });
}

GilLease::~GilLease() { PyGILState_Release(state_); }

}  // namespace tarnwick_platform::python
