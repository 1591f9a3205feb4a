/*
 * Maps C++ failures to Python exceptions in two ways that share no table: the registered
 * translator sets Python's error indicator, while the other path picks a type and builds an
 * exception object without raising it.
 */
#include "exceptions.hpp"

#include <new>
#include <stdexcept>

#include "python_calls.hpp"
#include "tarnwick_platform/errors.hpp"

namespace tarnwick_platform::python {
namespace {

// Returns a borrowed reference. The first match wins, so the library's kinds are tested before the
// standard ones.
PyObject* python_type_of(const std::exception& failure) {
  if (dynamic_cast<const tarnwick_platform::TypeError*>(&failure)) return PyExc_TypeError;
  if (dynamic_cast<const tarnwick_platform::ValueError*>(&failure)) return PyExc_ValueError;
  if (dynamic_cast<const tarnwick_platform::KeyError*>(&failure)) return PyExc_KeyError;
  if (dynamic_cast<const tarnwick_platform::OverflowError*>(&failure)) return PyExc_OverflowError;
  if (dynamic_cast<const std::invalid_argument*>(&failure)) return PyExc_ValueError;
  if (dynamic_cast<const std::bad_alloc*>(&failure)) return PyExc_MemoryError;
  // A plain std::out_of_range, for example, matches no test above and ends here.
  return PyExc_RuntimeError;
}

}  // namespace

void register_translations() {
  // Only the library's own kinds; pybind11's defaults handle the standard ones.
  py::register_exception_translator([](std::exception_ptr pending) {
    // An exception that no clause catches leaves the lambda, and pybind11 then tries the next
    // translator.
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
  SafeRef args = py::make_tuple(py::str(failure.what()));
  // Calling the type runs Python code, which may itself raise.
  return call(python_type_of(failure), args);
}

}  // namespace tarnwick_platform::python
