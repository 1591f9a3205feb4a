// Python objects as dynamic values, so that the library's resolver and selection read a Python
// host's configuration and records in place.
//
//   None -> null; bool -> truth value (before int: True is not the integer 1 here); int ->
//   integer; float -> floating; str -> text; dict or any collections.abc.Mapping -> map;
//   list or tuple -> list; anything else (a datetime, bytes, ...) -> other.
//
// The text form of a non-text value is `str()` of it and a value quoted in a failure message is
// `repr()` of it, as a Python reader expects. An int beyond 64 bits has no int64 value; as a
// double it converts as `float(int)` does (std::overflow_error past the double range, which a
// reader raises as OverflowError naming the setting).
//
// Contract: the GIL is held; a Python failure (a Mapping whose lookup raises, a `__str__` that
// raises) propagates as py::error_already_set. A `text()` view lives as long as the str object.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "python_calls.hpp"
#include "tarnwick_platform/core/dynamic_value.hpp"

namespace tarnwick_platform::python {

// collections.abc.Mapping, looked up once at import and kept for the life of the process.
py::handle mapping_abc();

// dict[key] of a dict as dict.get reads it (no __missing__), or nullopt when missing: the table is
// read with the key's cached hash. Comparing keys may run a str subclass's __eq__, hence the guard.
inline std::optional<py::object> dict_lookup(PyObject* dict, PyObject* key) {
  PyObject* found = unwind_guarded([&] { return PyDict_GetItemWithError(dict, key); });
  if (found == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return std::nullopt;
  }
  return py::reinterpret_borrow<py::object>(found);
}

// mapping[key] through its subscription, or nullopt when it raises KeyError; other failures
// propagate.
inline std::optional<py::object> subscription_lookup(PyObject* mapping, PyObject* key) {
  PyObject* found = unwind_guarded([&] { return PyObject_GetItem(mapping, key); });
  if (found == nullptr) {
    if (PyErr_ExceptionMatches(PyExc_KeyError)) {
      PyErr_Clear();
      return std::nullopt;
    }
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(found);
}

// The value under `key` of a mapping, or nullopt when the key is missing. A dict is read as
// dict.get reads it (no __missing__); another mapping through its subscription, a KeyError
// counting as missing, as Mapping.get does.
inline std::optional<py::object> find_in_mapping(py::handle mapping, py::handle name) {
  if (PyDict_Check(mapping.ptr())) return dict_lookup(mapping.ptr(), name.ptr());
  return subscription_lookup(mapping.ptr(), name.ptr());
}

// A text key for record lookups: an interned str, made once (GIL held) and never released.
struct InternedKey {
  PyObject* str;

  static InternedKey make(std::string_view text) {
    PyObject* key = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    if (key == nullptr) throw py::error_already_set();
    PyUnicode_InternInPlace(&key);
    (void)PyObject_Hash(key);  // cached in the object from now on
    return {key};
  }
};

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
    // Text first: the record readers ask this of every node id. (The kinds are disjoint but for
    // bool, a subclass of int, which is therefore asked before int.)
    if (PyUnicode_Check(p)) return ValueKind::text;
    if (p == Py_None) return ValueKind::null;
    if (PyBool_Check(p)) return ValueKind::boolean;
    if (PyLong_Check(p)) return ValueKind::integer;
    if (PyFloat_Check(p)) return ValueKind::floating;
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
    if (value == -1.0 && PyErr_Occurred()) {
      if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
        // Raised again by the reader with the setting's name in front.
        PyErr_Clear();
        throw std::overflow_error("int too large to convert to float");
      }
      throw pybind11::error_already_set();
    }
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

  static std::string quoted(const object& v) { return python::repr_text(v); }

  static std::optional<object> find(const object& map, std::string_view key) {
    return python::find_in_mapping(map, pybind11::str(key.data(), key.size()));
  }

  // The record readers' keys: str objects made once and never released (a loop thread may still
  // read records while the interpreter exits), hashed once.
  using Key = python::InternedKey;
  static Key make_key(std::string_view key) { return python::InternedKey::make(key); }

  // As `find` with a text key.
  static std::optional<object> find(const object& map, const Key& key) {
    return python::find_in_mapping(map, key.str);
  }

  // map[key], as Python's subscription: a dict subclass's `__missing__` or another mapping's
  // `__getitem__` runs; KeyError counts as missing. Other failures (a value that is not
  // subscriptable: TypeError) propagate.
  static std::optional<object> subscript(const object& map, const Key& key) {
    if (PyDict_CheckExact(map.ptr())) return python::dict_lookup(map.ptr(), key.str);
    return python::subscription_lookup(map.ptr(), key.str);
  }

  // A str (or subclass) whose code points are those of `text` (UTF-8); nothing is encoded, so a
  // str with lone surrogates compares as any other.
  static bool text_equals(const object& v, std::string_view text) {
    PyObject* p = v.ptr();
    if (!PyUnicode_Check(p) || PyUnicode_READY(p) != 0) return false;
    if (PyUnicode_IS_ASCII(p)) {
      return static_cast<std::size_t>(PyUnicode_GET_LENGTH(p)) == text.size() &&
             std::memcmp(PyUnicode_DATA(p), text.data(), text.size()) == 0;
    }
    pybind11::str other(text.data(), text.size());
    int equal = PyUnicode_Compare(p, other.ptr());
    if (equal == -1 && PyErr_Occurred()) throw pybind11::error_already_set();
    return equal == 0;
  }
};

static_assert(RecordValue<pybind11::object>);

}  // namespace tarnwick_platform::core
