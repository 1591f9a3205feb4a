#include "interpreter.hpp"

#include <pthread.h>
#include <unistd.h>

#include "foreign/cpython_internals.hpp"

namespace tarnwick_platform::python {
bool interpreter_going_away() noexcept {
  return !Py_IsInitialized() || foreign::interpreter_finalizing();
}

namespace {
// The interpreter's main thread, which is the one that finalizes it; in a forked child, the thread
// that forked, the child's only one (as threading.main_thread() then is).
unsigned long finalizing_thread = 0;

void after_fork_in_child() { finalizing_thread = PyThread_get_thread_ident(); }
}  // namespace

void remember_main_thread(unsigned long ident) noexcept {
  static const bool registered = pthread_atfork(nullptr, nullptr, after_fork_in_child) == 0;
  (void)registered;
  finalizing_thread = ident;
}

bool must_not_return_to_python() noexcept {
  return interpreter_going_away() && PyThread_get_thread_ident() != finalizing_thread;
}

void park_forever() noexcept {
  for (;;) ::pause();
}

GilLease::GilLease() {
  if (interpreter_going_away()) park_forever();
  state_ = unwind_guarded([] { return PyGILState_Ensure(); });
}

GilLease::~GilLease() { PyGILState_Release(state_); }

}  // namespace tarnwick_platform::python
