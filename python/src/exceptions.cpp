#include "exceptions.hpp"

#include <new>

#include "interpreter.hpp"
#include "tarnwick_platform/errors.hpp"

namespace tarnwick_platform::python {
namespace {

PyObject* python_type_of(const std::exception& failure) {
  if (dynamic_cast<const tarnwick_platform::TypeError*>(&failure)) return PyExc_TypeError;
  if (dynamic_cast<const tarnwick_platform::ValueError*>(&failure)) return PyExc_ValueError;
  if (dynamic_cast<const tarnwick_platform::KeyError*>(&failure)) return PyExc_KeyError;
  if (dynamic_cast<const tarnwick_platform::OverflowError*>(&failure)) return PyExc_OverflowError;
  if (dynamic_cast<const std::invalid_argument*>(&failure)) return PyExc_ValueError;
  if (dynamic_cast<const std::bad_alloc*>(&failure)) return PyExc_MemoryError;
  return PyExc_RuntimeError;
}

// str(obj) as UTF-8, or "" when even that fails.
std::string text_of(PyObject* object) {
  PyObject* text = unwind_guarded([&] { return PyObject_Str(object); });
  const char* data = text ? PyUnicode_AsUTF8(text) : nullptr;
  std::string result = data ? data : "";
  Py_XDECREF(text);
  PyErr_Clear();
  return result;
}

}  // namespace

void register_translations() {
  // Only the library's own kinds; pybind11's defaults handle the standard ones.
  py::register_exception_translator([](std::exception_ptr pending) {
    try {
      if (pending) std::rethrow_exception(pending);
    } catch (const tarnwick_platform::TypeError& e) {
      PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const tarnwick_platform::ValueError& e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const tarnwick_platform::KeyError& e) {
      PyErr_SetObject(PyExc_KeyError, py::str(e.what()).ptr());
    } catch (const tarnwick_platform::OverflowError& e) {
      PyErr_SetString(PyExc_OverflowError, e.what());
    }
  });
}

py::object as_python_exception(const std::exception& failure) {
  py::object type = py::reinterpret_borrow<py::object>(python_type_of(failure));
  return type(py::str(failure.what()));
}

EscapedPythonError escaped(py::handle exception) {
  PyObject* value = exception.ptr();
  std::string type_name = "a Python exception";
  if (value != nullptr) {
    PyObject* name = unwind_guarded([&] {
      return PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value)), "__qualname__");
    });
    const char* data = name ? PyUnicode_AsUTF8(name) : nullptr;
    if (data) type_name = data;
    Py_XDECREF(name);
    PyErr_Clear();
  }
  std::string message = value ? text_of(value) : "";
  return EscapedPythonError(message.empty() ? type_name : type_name + ": " + message);
}

}  // namespace tarnwick_platform::python
