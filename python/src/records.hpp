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

#include "tarnwick_platform/core/control_plane_config.hpp"
#include "tarnwick_platform/core/schedule_decision.hpp"

namespace tarnwick_platform::python {

namespace py = pybind11;

void define_records(py::module_& module);

py::object to_python(const control_plane::ControlPlaneConfig& config);

// `eligible`, when not null, is used as the decision's `eligible` list (the very list that was
// handed to the dispatch callback).
py::object to_python(const control_plane::ScheduleDecision& decision, py::handle eligible = {});

}  // namespace tarnwick_platform::python
