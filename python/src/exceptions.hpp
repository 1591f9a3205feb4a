// How failures cross between the library's C++ exceptions and Python's.
//
// - At the module boundary (`register_translations`): the library's TypeError, ValueError and
//   KeyError (tarnwick_platform/errors.hpp) become Python's exceptions of the same names.
// - Inside a loop body: a C++ failure of the library's code is handed to `on_error` as the Python
//   exception it stands for (`as_python_exception`).
// A Python exception that ends a loop thread leaves its body as it is; the thread is a Python
// thread, and threading.excepthook reports it.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>

namespace tarnwick_platform::python {

namespace py = pybind11;

void register_translations();

// A new Python exception object for a C++ exception of the library: TypeError, ValueError and
// KeyError for the library's own, ValueError for std::invalid_argument (pybind11's mapping),
// MemoryError for std::bad_alloc, RuntimeError for the rest. GIL held.
py::object as_python_exception(const std::exception& failure);

}  // namespace tarnwick_platform::python
