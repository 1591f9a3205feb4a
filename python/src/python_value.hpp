// Python objects as dynamic values, so that the library's resolver and selection read a Python
// host's configuration and records in place.
//
//   None -> null; bool -> truth value (before int: True is not the integer 1 here); int ->
//   integer; float -> floating; str -> text; dict or any collections.abc.Mapping -> map;
//   list or tuple -> list; anything else (a datetime, bytes, ...) -> other.
//
// Lookups are what Python code would write: a setting of the raw configuration is
// `raw.get(key, <missing>)`, a record's "lifecycle" and "last_heartbeat" are `record.get(key)`, and
// a text compared with the lifecycle is `value == text`. An exact dict is read from its table and
// an exact str by its code points, which is what those calls do for them; anything else (a dict
// subclass, another Mapping, a str subclass) gets its own `get` or `__eq__` called.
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

// collections.abc.Mapping, imported on the first call and kept for the life of the process. The
// module's import makes that first call, so that no later one imports.
inline py::handle mapping_abc() {
  static PyObject* const mapping = [] {
    py::object abc = py::module_::import("collections.abc");
    return py::object(abc.attr("Mapping")).release().ptr();
  }();
  return mapping;
}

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

// mapping.get(key) and mapping.get(key, <missing>) as Python code calls them: an exact dict is read
// from its table (no __missing__, no Python code beyond a str subclass's __eq__); anything else
// through its own `get`. The one-argument form gives the value, None included; the two-argument
// form nullopt when `get` gave the sentinel back.
inline py::object get_method_name() {
  static PyObject* const name = [] {
    PyObject* text = PyUnicode_InternFromString("get");
    if (text == nullptr) throw py::error_already_set();
    return text;
  }();
  return py::reinterpret_borrow<py::object>(name);
}

inline std::optional<py::object> mapping_get(py::handle mapping, py::handle key) {
  if (PyDict_CheckExact(mapping.ptr())) return dict_lookup(mapping.ptr(), key.ptr());
  py::object name = get_method_name();
  return steal_or_throw(unwind_guarded(
      [&] { return PyObject_CallMethodOneArg(mapping.ptr(), name.ptr(), key.ptr()); }));
}

inline std::optional<py::object> mapping_get_or_missing(py::handle mapping, py::handle key) {
  if (PyDict_CheckExact(mapping.ptr())) return dict_lookup(mapping.ptr(), key.ptr());
  static PyObject* const missing =
      PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
  py::object name = get_method_name();
  py::object found = steal_or_throw(unwind_guarded([&] {
    return PyObject_CallMethodObjArgs(mapping.ptr(), name.ptr(), key.ptr(), missing, nullptr);
  }));
  if (found.ptr() == missing) return std::nullopt;
  return found;
}

// What the resolver looked up, while a `LookupRecording` is active on this thread: the binding
// keeps a value that already has its field's type as the very object it is.
struct LookupRecording {
  static constexpr int kMost = 8;
  struct Entry {
    std::string_view key;
    py::object value;
  };
  Entry entries[kMost];
  int size = 0;

  static LookupRecording*& active() {
    static thread_local LookupRecording* current = nullptr;
    return current;
  }
  LookupRecording() { active() = this; }
  ~LookupRecording() { active() = nullptr; }
  LookupRecording(const LookupRecording&) = delete;
  LookupRecording& operator=(const LookupRecording&) = delete;

  void record(std::string_view key, const py::object& value) {
    if (size < kMost) entries[size++] = {key, value};
  }
  py::object find(std::string_view key) const {
    for (int i = 0; i < size; ++i) {
      if (entries[i].key == key) return entries[i].value;
    }
    return {};
  }
};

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

  // The resolver's lookup of a setting: raw.get(key, <missing>).
  static std::optional<object> find(const object& map, std::string_view key) {
    std::optional<object> found =
        python::mapping_get_or_missing(map, pybind11::str(key.data(), key.size()));
    if (found) {
      if (python::LookupRecording* recording = python::LookupRecording::active()) {
        recording->record(key, *found);
      }
    }
    return found;
  }

  // The record readers' keys: str objects made once and never released (a loop thread may still
  // read records while the interpreter exits), hashed once.
  using Key = python::InternedKey;
  static Key make_key(std::string_view key) { return python::InternedKey::make(key); }

  // A record's "lifecycle" or "last_heartbeat": record.get(key).
  static std::optional<object> find(const object& map, const Key& key) {
    return python::mapping_get(map, key.str);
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
  // Anything but an exact str or None is compared as `v == text` is in Python: its own __eq__
  // runs (a str subclass's, or any other object's).
  static bool text_equals(const object& v, std::string_view text) {
    PyObject* p = v.ptr();
    if (p == Py_None) return false;
    if (!PyUnicode_CheckExact(p)) {
      pybind11::str other(text.data(), text.size());
      int equal =
          python::unwind_guarded([&] { return PyObject_RichCompareBool(p, other.ptr(), Py_EQ); });
      if (equal < 0) throw pybind11::error_already_set();
      return equal == 1;
    }
    if (PyUnicode_READY(p) != 0) return false;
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
