#include "interpreter.hpp"

#include <unistd.h>

namespace tarnwick_platform::python {
bool interpreter_going_away() noexcept { return !Py_IsInitialized() || _Py_IsFinalizing(); }

void park_forever() noexcept {
  for (;;) ::pause();
}

GilLease::GilLease() {
  if (interpreter_going_away()) park_forever();
  state_ = unwind_guarded([] { return PyGILState_Ensure(); });
}

GilLease::~GilLease() { PyGILState_Release(state_); }

}  // namespace tarnwick_platform::python
