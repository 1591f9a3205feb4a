// The few ways the binding calls into Python, each safe against shutdown (interpreter.hpp).
//
// They wrap the raw CPython call that may run Python code in `unwind_guarded` and turn a Python
// failure into `py::error_already_set`, which the caller lets through or converts.
//
//   py::object result = call(fn, py::make_tuple(registry));
//   py::object value = get_attr(config, "test_mode");
//
// Contract of every function: the GIL is held; the arguments are borrowed; throws
// py::error_already_set with the Python exception raised.
#pragma once

#include <pybind11/pybind11.h>

#include "interpreter.hpp"

namespace tarnwick_platform::python {

namespace py = pybind11;

inline py::object steal_or_throw(PyObject* result) {
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

// fn(*args, **kwargs); `kwargs` may be null.
inline py::object call(py::handle fn, const py::tuple& args, py::handle kwargs = {}) {
  return steal_or_throw(
      unwind_guarded([&] { return PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr()); }));
}

inline py::object call(py::handle fn) { return call(fn, py::tuple()); }

inline py::object get_attr(py::handle object, const char* name) {
  return steal_or_throw(unwind_guarded([&] { return PyObject_GetAttrString(object.ptr(), name); }));
}

// object[key], as Python's subscription (KeyError for a mapping without the key).
inline py::object get_item(py::handle object, py::handle key) {
  return steal_or_throw(unwind_guarded([&] { return PyObject_GetItem(object.ptr(), key.ptr()); }));
}

inline py::object subtract(py::handle left, py::handle right) {
  return steal_or_throw(unwind_guarded([&] { return PyNumber_Subtract(left.ptr(), right.ptr()); }));
}

inline bool truth(py::handle object) {
  int answer = unwind_guarded([&] { return PyObject_IsTrue(object.ptr()); });
  if (answer < 0) throw py::error_already_set();
  return answer != 0;
}

// float(x) as Python's C functions read a real number (`__float__`, then `__index__`); text is
// refused with TypeError. OverflowError for an int too large for a double.
inline double real_number(py::handle object) {
  double value = unwind_guarded([&] { return PyFloat_AsDouble(object.ptr()); });
  if (value == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return value;
}

// One pass over a Python iterable, item by item, as a C++ input range.
class Iteration {
 public:
  explicit Iteration(py::handle iterable)
      : iterator_(
            steal_or_throw(unwind_guarded([&] { return PyObject_GetIter(iterable.ptr()); }))) {}

  class Sentinel {};
  class Iterator {
   public:
    explicit Iterator(py::handle iterator) : iterator_(iterator) { advance(); }
    const py::object& operator*() const { return current_; }
    Iterator& operator++() {
      advance();
      return *this;
    }
    bool operator==(Sentinel) const { return !current_; }

   private:
    void advance() {
      PyObject* next = unwind_guarded([&] { return PyIter_Next(iterator_.ptr()); });
      if (next == nullptr && PyErr_Occurred()) throw py::error_already_set();
      current_ = py::reinterpret_steal<py::object>(next);
    }
    py::handle iterator_;
    py::object current_;
  };

  Iterator begin() const { return Iterator(iterator_); }
  Sentinel end() const { return {}; }

 private:
  py::object iterator_;
};

}  // namespace tarnwick_platform::python
