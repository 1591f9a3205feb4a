// How failures cross between the library's C++ exceptions and Python's.
//
// - At the module boundary (`register_translations`): the library's TypeError, ValueError and
//   KeyError (tarnwick_platform/errors.hpp) become Python's exceptions of the same names.
// - Inside a loop body: a C++ failure of the library's code is handed to `on_error` as the Python
//   exception it stands for (`as_python_exception`).
// - Out of a loop thread: a Python exception that ends the thread becomes an
//   `EscapedPythonError`, a plain C++ exception with the exception's type and text, made while the
//   GIL is held (`escaped`). The thread's one-line report then needs no GIL.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <stdexcept>
#include <string>

namespace tarnwick_platform::python {

namespace py = pybind11;

// A Python exception that left a loop thread: what() is "TypeName: message" (or "TypeName").
class EscapedPythonError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

void register_translations();

// A new Python exception object for a C++ exception of the library: TypeError, ValueError and
// KeyError for the library's own, ValueError for std::invalid_argument (pybind11's mapping),
// MemoryError for std::bad_alloc, RuntimeError for the rest. GIL held.
py::object as_python_exception(const std::exception& failure);

// The EscapedPythonError for a caught Python exception object (null: unknown). GIL held; never
// throws a Python error.
EscapedPythonError escaped(py::handle exception);

}  // namespace tarnwick_platform::python
