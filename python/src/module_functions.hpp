// Module-level functions that Python sees as functions of this module.
//
// pybind11 makes each `m.def` a builtin whose `__self__` is a capsule of its own, so help() calls
// it a "method of builtins.PyCapsule instance". `rebind_as_module_functions(m, names)` replaces
// each named attribute by a builtin whose `__self__` is the module, with the same name, docstring
// and text signature, that hands its call on to the pybind11 function unchanged.
//
//   rebind_as_module_functions(m, {"select_test_targets", "dispatch_scheduled_tests"});
//
// Contract: call once at import, GIL held, after the functions are defined; throws
// py::error_already_set or std::length_error (more names than it has room for). The functions it
// makes and what they call live until the process ends.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>

namespace tarnwick_platform::python {

namespace py = pybind11;

void rebind_as_module_functions(py::module_& module, std::initializer_list<const char*> names);

}  // namespace tarnwick_platform::python
