/*
 * Builds two Python dataclasses at run time and fills instances of them from C++ values.
 * define_records must run first: it stores both classes in file-level pointers, which to_python
 * and make_decision then call with keyword arguments only. The field names are therefore written
 * twice, once in the class definitions and once in the converters, and the two spellings must
 * agree or the generated __init__ raises TypeError.
 */
#include "records.hpp"

#include <utility>

#include "python_calls.hpp"

namespace tarnwick_platform::python {
namespace {

// Null until define_records has stored the class, so no converter may run before that.
PyObject* config_class = nullptr;    // leaked: lives as long as the process
PyObject* decision_class = nullptr;  // leaked

// Each entry of `fields` is a (name, type, default) tuple, and the list's order becomes the order
// of the positional arguments of __init__.
py::object make_record_class(py::module_& module, const char* name, const char* doc,
                             py::list fields) {
  py::object dataclasses = py::module_::import("dataclasses");
  py::object cls = dataclasses.attr("make_dataclass")(name, fields);
  // Set by hand because make_dataclass cannot be relied on to name this module; pickle looks a
  // class up by its __module__ and name.
  cls.attr("__module__") = module.attr("__name__");
  cls.attr("__doc__") = doc;
  module.attr(name) = cls;
  return cls;
}

}  // namespace

void define_records(py::module_& module) {
  // The Python defaults are read from a default-constructed C++ record, so a default changed there
  // shows up here too.
  const control_plane::ControlPlaneConfig defaults;
  py::object field = py::module_::import("dataclasses").attr("field");
  py::object float_type =
      py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyFloat_Type));
  py::object int_type =
      py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyLong_Type));
  py::object str_type =
      py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type));
  py::object list_type =
      py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyList_Type));

  py::list config_fields;
  config_fields.append(
      py::make_tuple("sync_interval_seconds", float_type, defaults.sync_interval_seconds));
  config_fields.append(
      py::make_tuple("test_interval_seconds", float_type, defaults.test_interval_seconds));
  config_fields.append(py::make_tuple("test_mode", str_type, defaults.test_mode));
  config_fields.append(py::make_tuple("test_parallel", int_type, defaults.test_parallel));
  config_fields.append(py::make_tuple("heartbeat_stale_after_seconds", float_type,
                                      defaults.heartbeat_stale_after_seconds));
  // release() gives up the reference without dropping it, so the static pointer owns it and no
  // destructor touches Python at process exit.
  config_class = make_record_class(
                     module, "ControlPlaneConfig",
                     "The typed configuration of the control plane: the two loop intervals "
                     "(seconds), the test mode and parallelism handed to every dispatch, and the "
                     "heartbeat staleness threshold (seconds). Building it checks nothing.",
                     config_fields)
                     .release()
                     .ptr();

  py::list decision_fields;
  for (const char* name :
       {"eligible", "skipped_decommissioned", "skipped_no_heartbeat", "skipped_stale"}) {
    // dataclasses refuses a plain list as a default, so the list type itself serves as the factory
    // and is called once per instance.
    decision_fields.append(
        py::make_tuple(name, list_type, field(py::arg("default_factory") = list_type)));
  }
  decision_class =
      make_record_class(module, "ScheduleDecision",
                        "The outcome of one target selection: every node the registry lists, by "
                        "id, in exactly one of the four lists, each in registry order.",
                        decision_fields)
          .release()
          .ptr();
}

// Both build their record through the guarded call: the classes are dataclasses, whose __init__
// is Python code (python_calls.hpp).
py::object to_python(const control_plane::ControlPlaneConfig& config, py::object test_mode) {
  // This tests for a null handle, not Python truth: an empty str passed by the caller is kept.
  if (!test_mode) test_mode = py::str(config.test_mode);
  SafeRef sync_interval = py::float_(config.sync_interval_seconds);
  SafeRef test_interval = py::float_(config.test_interval_seconds);
  SafeRef parallel = py::int_(config.test_parallel);
  SafeRef stale_after = py::float_(config.heartbeat_stale_after_seconds);
  SafeRef kwargs = keywords({{"sync_interval_seconds", sync_interval},
                             {"test_interval_seconds", test_interval},
                             {"test_mode", test_mode},
                             {"test_parallel", parallel},
                             {"heartbeat_stale_after_seconds", stale_after}});
  return call(config_class, py::tuple(), kwargs);
}

py::object make_decision(py::handle eligible, py::handle skipped_decommissioned,
                         py::handle skipped_no_heartbeat, py::handle skipped_stale) {
  SafeRef kwargs = keywords({{"eligible", eligible},
                             {"skipped_decommissioned", skipped_decommissioned},
                             {"skipped_no_heartbeat", skipped_no_heartbeat},
                             {"skipped_stale", skipped_stale}});
  // The lists go in by reference, so a later change to one of them shows in the decision.
  return call(decision_class, py::tuple(), kwargs);
}

}  // namespace tarnwick_platform::python
