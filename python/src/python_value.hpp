// Python objects as dynamic values, so that the library's resolver and selection read a Python
// host's configuration and records in place.
//
//   None -> null; bool -> truth value (before int: True is not the integer 1 here); int ->
//   integer; float -> floating; str -> text; dict or any collections.abc.Mapping -> map;
//   list or tuple -> list; anything else (a datetime, bytes, ...) -> other.
//
// The text form of a non-text value is `str()` of it and a value quoted in a failure message is
// `repr()` of it, as a Python reader expects. An int beyond 64 bits has no int64 value; as a
// double it converts as `float(int)` does (OverflowError past the double range).
//
// Contract: the GIL is held; a Python failure (a Mapping whose lookup raises, a `__str__` that
// raises) propagates as py::error_already_set. A `text()` view lives as long as the str object.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "python_calls.hpp"
#include "tarnwick_platform/core/dynamic_value.hpp"

namespace tarnwick_platform::python {

// collections.abc.Mapping, looked up once at import and kept for the life of the process.
py::handle mapping_abc();

// The value under `key` of a mapping, or nullopt when the key is missing. A dict is read as
// dict.get reads it (no __missing__); another mapping through its subscription, a KeyError
// counting as missing, as Mapping.get does.
inline std::optional<py::object> find_in_mapping(py::handle mapping, std::string_view key) {
  py::str name(key.data(), key.size());
  if (PyDict_Check(mapping.ptr())) {
    PyObject* found =
        unwind_guarded([&] { return PyDict_GetItemWithError(mapping.ptr(), name.ptr()); });
    if (found == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return std::nullopt;
    }
    return py::reinterpret_borrow<py::object>(found);
  }
  PyObject* found = unwind_guarded([&] { return PyObject_GetItem(mapping.ptr(), name.ptr()); });
  if (found == nullptr) {
    if (PyErr_ExceptionMatches(PyExc_KeyError)) {
      PyErr_Clear();
      return std::nullopt;
    }
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(found);
}

inline std::string_view utf8_view(py::handle text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (data == nullptr) throw py::error_already_set();
  return {data, static_cast<std::size_t>(size)};
}

}  // namespace tarnwick_platform::python

namespace tarnwick_platform::core {

template <>
struct ValueTraits<pybind11::object> {
  using object = pybind11::object;

  static ValueKind kind(const object& v) {
    PyObject* p = v.ptr();
    if (p == Py_None) return ValueKind::null;
    if (PyBool_Check(p)) return ValueKind::boolean;
    if (PyLong_Check(p)) return ValueKind::integer;
    if (PyFloat_Check(p)) return ValueKind::floating;
    if (PyUnicode_Check(p)) return ValueKind::text;
    if (PyDict_Check(p)) return ValueKind::map;
    if (PyList_Check(p) || PyTuple_Check(p)) return ValueKind::list;
    int is_mapping =
        python::unwind_guarded([&] { return PyObject_IsInstance(p, python::mapping_abc().ptr()); });
    if (is_mapping < 0) throw pybind11::error_already_set();
    return is_mapping ? ValueKind::map : ValueKind::other;
  }

  static bool boolean(const object& v) { return v.ptr() == Py_True; }

  static double floating(const object& v) { return PyFloat_AS_DOUBLE(v.ptr()); }

  static double integer_to_double(const object& v) {
    double value = PyLong_AsDouble(v.ptr());
    if (value == -1.0 && PyErr_Occurred()) throw pybind11::error_already_set();
    return value;
  }

  static std::optional<std::int64_t> integer_to_int64(const object& v) {
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (overflow != 0) return std::nullopt;
    if (value == -1 && PyErr_Occurred()) throw pybind11::error_already_set();
    return static_cast<std::int64_t>(value);
  }

  static std::string_view text(const object& v) { return python::utf8_view(v); }

  static std::string text_form(const object& v) {
    pybind11::object text =
        python::steal_or_throw(python::unwind_guarded([&] { return PyObject_Str(v.ptr()); }));
    return std::string(python::utf8_view(text));
  }

  static std::string quoted(const object& v) {
    pybind11::object text =
        python::steal_or_throw(python::unwind_guarded([&] { return PyObject_Repr(v.ptr()); }));
    return std::string(python::utf8_view(text));
  }

  static std::optional<object> find(const object& map, std::string_view key) {
    return python::find_in_mapping(map, key);
  }
};

static_assert(DynamicValue<pybind11::object>);

}  // namespace tarnwick_platform::core
