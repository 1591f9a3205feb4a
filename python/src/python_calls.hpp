// The few ways the binding calls into Python, each safe against shutdown (interpreter.hpp).
//
// They wrap the raw CPython call that may run Python code in `unwind_guarded` and turn a Python
// failure into `py::error_already_set`, which the caller lets through or converts.
//
//   py::object result = call(fn, py::make_tuple(registry));
//   py::object value = get_attr(config, "test_mode");
//   py::object record = call(cls, py::tuple(), keywords({{"eligible", ids}}));
//
// Contract of every function: the GIL is held; the arguments are borrowed; throws
// py::error_already_set with the Python exception raised.
//
// Letting go of a reference may run Python code too (a __del__, a file's close), and py::object
// lets go in its noexcept destructor, where a forced unwind ends the process. On the loop threads,
// references that may be the last one are therefore held as `SafeRef`s, which let go through
// `drop`: the results of calls, the fields copied for one section, a caught failure.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <utility>

#include "interpreter.hpp"

namespace tarnwick_platform::python {

namespace py = pybind11;

// Lets go of `object`'s reference, if any, leaving it empty; whatever Python code that runs does
// so inside the unwind guard. GIL held.
inline void drop(py::object& object) {
  PyObject* raw = object.release().ptr();
  if (raw != nullptr) unwind_guarded([raw] { Py_DECREF(raw); });
}

// A strong reference that lets go through `drop`. Use it like the py::object it is; assigning
// drops the old reference first. GIL held wherever it is made, assigned or destroyed.
class SafeRef : public py::object {
 public:
  SafeRef() = default;
  // Implicit on purpose: a call's result goes straight into a SafeRef.
  SafeRef(py::object object) : py::object(std::move(object)) {}
  SafeRef(const SafeRef&) = default;
  SafeRef(SafeRef&&) = default;
  SafeRef& operator=(SafeRef other) {
    drop(*this);
    py::object::operator=(std::move(other));  // *this is empty: nothing is let go here
    return *this;
  }
  ~SafeRef() { drop(*this); }
};

inline py::object steal_or_throw(PyObject* result) {
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

// fn(*args, **kwargs); `args` is a tuple, `kwargs` a dict or null.
inline py::object call(py::handle fn, py::handle args, py::handle kwargs = {}) {
  return steal_or_throw(
      unwind_guarded([&] { return PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr()); }));
}

inline py::object call(py::handle fn) { return call(fn, py::tuple()); }

// A new dict {name: value, ...} of keyword arguments for `call`, holding its own references.
// Storing under a str key runs no Python code.
inline py::object keywords(std::initializer_list<std::pair<const char*, py::handle>> items) {
  py::object dict = steal_or_throw(PyDict_New());
  for (const auto& [name, value] : items) {
    if (PyDict_SetItemString(dict.ptr(), name, value.ptr()) != 0) throw py::error_already_set();
  }
  return dict;
}

// repr(object) as text; the object's __repr__ may be Python code.
inline std::string repr_text(py::handle object) {
  py::object text = steal_or_throw(unwind_guarded([&] { return PyObject_Repr(object.ptr()); }));
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (data == nullptr) throw py::error_already_set();
  return {data, static_cast<std::size_t>(size)};
}

inline py::object get_attr(py::handle object, const char* name) {
  return steal_or_throw(unwind_guarded([&] { return PyObject_GetAttrString(object.ptr(), name); }));
}

// As above, with the name as a str object (an interned one, made once, spares making it at each
// call).
inline py::object get_attr(py::handle object, PyObject* name) {
  return steal_or_throw(unwind_guarded([&] { return PyObject_GetAttr(object.ptr(), name); }));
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
      drop(current_);
      PyObject* next = unwind_guarded([&] { return PyIter_Next(iterator_.ptr()); });
      if (next == nullptr && PyErr_Occurred()) throw py::error_already_set();
      current_ = py::reinterpret_steal<py::object>(next);
    }
    py::handle iterator_;
    SafeRef current_;
  };

  Iterator begin() const { return Iterator(iterator_); }
  Sentinel end() const { return {}; }

 private:
  SafeRef iterator_;
};

}  // namespace tarnwick_platform::python
