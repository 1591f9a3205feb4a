// Reading the arguments of a call the way a Python function defined with `def` reads them, so that
// a missing, misspelled or misplaced argument gets Python's own message naming it, instead of a
// dump of every overload.
//
//   constexpr Parameter kParameters[] = {
//       {"registry"}, {"heartbeat_stale_after_seconds", Kind::keyword_only}, {"now", ..., false}};
//   Arguments a("select_test_targets", kParameters, args, kwargs);
//   py::object registry = a[0];                     // null handle: optional and not given
//
// Messages follow CPython's: "f() missing 1 required keyword-only argument: 'x'", "f() got an
// unexpected keyword argument 'y'" (with "did you mean 'x'?" when a parameter's name is close),
// "f() takes 1 positional argument but 2 were given" (naming the keyword-only parameters), "f() got
// multiple values for argument 'x'". All are TypeError.
//
// Contract: GIL held; the constructor throws py::type_error; reads nothing but the two containers.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <span>
#include <vector>

namespace tarnwick_platform::python {

namespace py = pybind11;

struct Parameter {
  enum class Kind { positional_or_keyword, keyword_only };
  const char* name;
  Kind kind = Kind::positional_or_keyword;
  bool required = true;
};

class Arguments {
 public:
  // `function` is the name the messages give, e.g. "select_test_targets" or
  // "ControlPlaneLoops.stop"; positional-or-keyword parameters come before keyword-only ones.
  Arguments(const char* function, std::span<const Parameter> parameters, const py::args& args,
            const py::kwargs& kwargs);

  // The value given for parameter `index`, or a null handle when an optional one was not given.
  const py::object& operator[](std::size_t index) const { return values_.at(index); }

 private:
  std::vector<py::object> values_;
};

}  // namespace tarnwick_platform::python
