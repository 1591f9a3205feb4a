// The module's two plain records, `ControlPlaneConfig` and `ScheduleDecision`, as Python
// dataclasses: built positionally or by keyword, mutable, compared field by field, shown by a
// readable repr, and checking nothing, as a Python host expects of a record. Each list field of a
// ScheduleDecision defaults to a fresh list of its own.
//
// `define_records(module)` creates both classes once, at import; the converters build instances
// from the library's C++ records. Contract: the GIL is held; Python failures propagate as
// py::error_already_set.
#pragma once

#include <pybind11/pybind11.h>

#include "tarnwick_platform/control_plane_config.hpp"

namespace tarnwick_platform::python {

namespace py = pybind11;

void define_records(py::module_& module);

// `test_mode`, when given, is the str object to hold in place of `config.test_mode`.
py::object to_python(const control_plane::ControlPlaneConfig& config,
                     py::object test_mode = py::object());

// A ScheduleDecision holding the four lists given (not copied).
py::object make_decision(py::handle eligible, py::handle skipped_decommissioned,
                         py::handle skipped_no_heartbeat, py::handle skipped_stale);

}  // namespace tarnwick_platform::python
