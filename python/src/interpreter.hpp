// Taking the GIL back from the loop bodies, safely also while the interpreter shuts down.
//
// The loop bodies run on daemon threads and wait on their stop event without the GIL. Each return
// to Python is a `GilLease`; every CPython call that may run Python code (and so may give up and
// retake the GIL) goes through `unwind_guarded`:
//
//   double read_interval(py::handle config) {
//     GilLease gil;                                   // parks instead if Python is shutting down
//     PyObject* raw = unwind_guarded([&] { return PyObject_GetAttrString(config.ptr(), "x"); });
//     ...
//   }
//
// Why: once `Py_FinalizeEx` has begun (after the host's atexit hooks have run), CPython 3.11 ends
// any other thread that tries to take the GIL with pthread_exit, which unwinds the C++ stack by
// force. Unwinding would run destructors of Python references without the GIL, while the main
// thread tears the interpreter down. So a loop thread checks for shutdown before it takes the GIL
// and, should shutdown begin in the instant between, catches the forced unwind right where it
// starts, around the one CPython call, before any destructor runs, and parks there for good. The
// process is exiting; a parked thread holds no C++ lock and ends with it. This guard is what keeps
// exit quiet: nothing sets the loops' stop event behind the host's back, so the host's own exit
// hooks see the loops as they were.
//
// The same holds for a thread that gave up the GIL to wait (`without_gil`): it takes the GIL back
// inside the guard, never in a destructor, since a forced unwind leaving a noexcept function (every
// destructor) ends the process with std::terminate.
//
// Thread-safety: every function here may be called from any thread.
#pragma once

#include <Python.h>
#include <cxxabi.h>

#include <type_traits>
#include <utility>

namespace tarnwick_platform::python {

// True once interpreter shutdown has begun (or the interpreter is gone). Never blocks; needs no
// GIL.
bool interpreter_going_away() noexcept;

// Blocks the calling thread until the process ends. Used only once shutdown has begun.
[[noreturn]] void park_forever() noexcept;

// Runs `call` (one CPython call, GIL held) and returns its result. A forced unwind that starts
// inside it, which CPython does only to a thread that retakes the GIL during shutdown, parks the
// thread here, so that no enclosing destructor runs. Everything else passes through unchanged.
template <class Call>
__attribute__((noinline)) auto unwind_guarded(Call&& call) -> decltype(call()) {
  try {
    return std::forward<Call>(call)();
  } catch (abi::__forced_unwind&) {
    park_forever();
  }
}

// Records the interpreter's main thread (threading.main_thread().ident), the one that finalizes
// it; a forked child's is its forking thread, recorded at the fork. Call once at import.
void remember_main_thread(unsigned long ident) noexcept;

// True on a thread other than the one that finalizes the interpreter (the main thread), once
// finalization has begun: such a thread must not take the GIL back, as its thread state may be
// freed already. Never blocks; needs no GIL.
bool must_not_return_to_python() noexcept;

// Runs `work` with the GIL given up and takes the GIL back afterwards, also when `work` throws. GIL
// held on entry and on return; `work` must not touch Python. Should the interpreter begin shutting
// down meanwhile, a thread other than the finalizing one parks instead of taking the GIL back (its
// thread state is freed by then: CPython 3.11 deletes the daemon threads' states as it finalizes),
// or, in the instant between, where it takes it back.
template <class Work>
auto without_gil(Work&& work) -> decltype(work()) {
  PyThreadState* saved = PyEval_SaveThread();
  auto take_back = [saved] {
    if (must_not_return_to_python()) park_forever();
    unwind_guarded([saved] { PyEval_RestoreThread(saved); });
  };
  try {
    if constexpr (std::is_void_v<decltype(work())>) {
      std::forward<Work>(work)();
      take_back();
    } else {
      auto result = std::forward<Work>(work)();
      take_back();
      return result;
    }
  } catch (...) {
    take_back();
    throw;
  }
}

// Holds the GIL for its lifetime, on a thread Python knows (one it started, or one that called in).
// Reentrant: a thread that holds the GIL may take another lease. Once shutdown has begun the
// constructor never returns: it parks the thread instead of touching Python. The destructor only
// gives the GIL back; it runs no Python code.
class GilLease {
 public:
  GilLease();
  ~GilLease();
  GilLease(const GilLease&) = delete;
  GilLease& operator=(const GilLease&) = delete;

 private:
  PyGILState_STATE state_;
};

}  // namespace tarnwick_platform::python
