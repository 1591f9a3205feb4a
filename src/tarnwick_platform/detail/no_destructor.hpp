// NoDestructor<T>: process-wide state that is built on first use and never destroyed.
//
// A detached thread (a DaemonThread) may still be running while the process exits, and the
// exiting thread runs the destructors of statics meanwhile. Anything process-wide that such a
// thread may touch (the provider catalogue, the credential store, the Python binding's tables)
// must therefore outlive every static destructor: this wrapper keeps the object, and whatever it
// owns, until the operating system takes the whole process back.
//
//   State& state() {
//     static tarnwick_platform::detail::NoDestructor<State> instance;
//     return *instance;
//   }
//
// Construction is that of the static holding it: once, on first use, safe from any thread.
// The object's destructor never runs; its memory stays reachable from static storage, so leak
// checkers do not report it. Use it only as a static: a NoDestructor with automatic or dynamic
// storage leaks what its object owns every time it goes.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace tarnwick_platform::detail {

template <class T>
class NoDestructor {
 public:
  // Builds the object from `args`; throws what T's constructor throws.
  template <class... Args>
  explicit NoDestructor(Args&&... args) {
    std::construct_at(reinterpret_cast<T*>(storage_), std::forward<Args>(args)...);
  }

  // Trivial on purpose, so that no destructor is registered to run at exit.
  ~NoDestructor() = default;

  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;

  T& operator*() noexcept { return *get(); }
  T* operator->() noexcept { return get(); }
  T* get() noexcept { return std::launder(reinterpret_cast<T*>(storage_)); }

 private:
  alignas(T) std::byte storage_[sizeof(T)];
};

}  // namespace tarnwick_platform::detail
