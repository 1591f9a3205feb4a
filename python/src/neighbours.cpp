/*
 * Imports the Python modules the binding depends on and gives the rest of the code access to what
 * they hold. `bind_neighbours` sets the module attributes, has a Python snippet check where the
 * modules came from, and only then fills the one process-wide `Bound`. Accessors returning a
 * py::object look their name up at each call, while those returning a py::handle lend what `Bound`
 * kept at import. The pointers in `Bound` are null until it is filled, so no accessor may be
 * called before that.
 */
#include "neighbours.hpp"

#include <pybind11/eval.h>

#include <string>

#include "python_calls.hpp"
#include "python_value.hpp"
#include "tarnwick_platform/detail/no_destructor.hpp"

namespace tarnwick_platform::python {
namespace {

// Strong references never released: see the header.
struct Bound {
  // The live dict, not a copy: a later assignment to a module attribute is found here at the next
  // lookup.
  PyObject* module_namespace = nullptr;  // control_plane.__dict__
  // The module is kept rather than its function, so `providers_with_api_fn` picks up a replacement
  // made in it.
  PyObject* cloud = nullptr;
  PyObject* utc = nullptr;
  PyObject* datetime_class = nullptr;
  PyObject* mapping_abc = nullptr;
};

Bound& bound() {
  static detail::NoDestructor<Bound> instance;
  return *instance;
}

// For a dotted name this yields the last module, not the top package: "tarnwick_platform.cloud"
// gives `cloud`. A failed import's own exception passes through unchanged.
py::object import_or_fail(const char* module_name) {
  return steal_or_throw(PyImport_ImportModule(module_name));
}

// `from <module_name> import <name>`, with the ImportError that statement raises.
py::object import_name(py::handle module, const char* module_name, const char* name) {
  PyObject* value = PyObject_GetAttrString(module.ptr(), name);
  if (value == nullptr) {
    // Only a missing attribute becomes an ImportError; another exception, say from a module-level
    // `__getattr__`, reaches the importer as raised.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    std::string message = std::string("cannot import name '") + name + "' from '" + module_name +
                          "': tarnwick_platform.control_plane needs it";
    PyErr_SetImportError(py::str(message).ptr(), py::str(module_name).ptr(), nullptr);
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(value);
}

// Run once at import, as Python (it is a walk over sys.path and file names, which Python says
// best). Returns {module name: file}; raises ImportError when stock neighbours shadow a service's
// own.
constexpr const char* kNeighbourCheck = R"(
import os


def own_neighbour(stem):
    """True for a neighbour module at `stem` (.py or a package) that is not another copy of ours."""
    if os.path.isdir(stem):
        return True
    try:
        with open(stem + ".py", encoding="utf-8", errors="replace") as source:
            return "\n__tarnwick_stock__ = True\n" not in source.read()
    except OSError:
        return False


def check(bound, path):
    files = {name: getattr(module, "__file__", None) for name, module in bound.items()}
    stock = [name for name, module in bound.items() if getattr(module, "__tarnwick_stock__", False)]
    if not stock:
        return files
    bound_dirs = {os.path.realpath(os.path.dirname(f)) for f in files.values() if f}
    others = []
    for entry in path:
        if not isinstance(entry, str):
            continue
        package = os.path.join(entry or os.getcwd(), "tarnwick_platform")
        if not os.path.isdir(package) or os.path.realpath(package) in bound_dirs:
            continue
        for name in ("registry", "cloud", "credentials"):
            if own_neighbour(os.path.join(package, name)):
                others.append(package)
                break
    if others:
        raise ImportError(
            "tarnwick_platform.control_plane found the stock neighbours ("
            + ", ".join(files[name] or name for name in stock)
            + "; least real forms, for demos and tests) while another tarnwick_platform package "
            "with its own neighbour modules is on sys.path at " + ", ".join(others)
            + ". A service installs only the control-plane wheel and lets its own package take it "
            "in (README: Installing into a Python service): uninstall the stock neighbours from "
            "this environment (pip uninstall tarnwick-platform-stock-neighbours), or take that "
            "package off sys.path if it is not the one to bind."
        )
    return files
)";

// With no stock module bound, `check` returns the files without searching the path. Otherwise,
// with stock modules in /site/tarnwick_platform, an entry /app whose tarnwick_platform holds an
// unmarked registry.py raises the ImportError. Directories are compared by real path, so a symlink
// to the bound package does not count as another, and an empty entry means the current directory.
py::dict checked_bound_modules(py::handle registry, py::handle cloud, py::handle credentials) {
  py::dict scope;
  scope["__builtins__"] = py::module_::import("builtins");
  // `scope` serves as globals and locals alike, so `check` is found in it afterwards and itself
  // finds `os` and `own_neighbour`.
  py::exec(kNeighbourCheck, scope);
  py::dict bound;
  bound["tarnwick_platform.registry"] = registry;
  bound["tarnwick_platform.cloud"] = cloud;
  bound["tarnwick_platform.credentials"] = credentials;
  py::object sys_path = py::module_::import("sys").attr("path");
  return scope["check"](bound, py::list(sys_path));
}

}  // namespace

void bind_neighbours(py::module_& module) {
  py::object registry = import_or_fail("tarnwick_platform.registry");
  py::object cloud = import_or_fail("tarnwick_platform.cloud");
  py::object credentials = import_or_fail("tarnwick_platform.credentials");
  module.attr("TrustRegistry") =
      import_name(registry, "tarnwick_platform.registry", "TrustRegistry");
  module.attr("_parse_timestamp") =
      import_name(registry, "tarnwick_platform.registry", "_parse_timestamp");
  module.attr("sync_all") = import_name(cloud, "tarnwick_platform.cloud", "sync_all");
  module.attr("has_credentials") =
      import_name(credentials, "tarnwick_platform.credentials", "has_credentials");

  // Runs before any reference is released into `Bound`, so a refusal leaves that empty; it also
  // needs `cloud`, which the release below empties.
  module.attr("bound_modules") = checked_bound_modules(registry, cloud, credentials);

  py::object datetime = import_or_fail("datetime");
  py::object collections_abc = import_or_fail("collections.abc");
  Bound& b = bound();
  b.module_namespace = py::object(module.attr("__dict__")).release().ptr();
  b.cloud = cloud.release().ptr();
  b.utc = py::object(datetime.attr("timezone").attr("utc")).release().ptr();
  b.datetime_class = py::object(datetime.attr("datetime")).release().ptr();
  b.mapping_abc = py::object(collections_abc.attr("Mapping")).release().ptr();
}

// Looks in the module's dict alone, with no fallback to builtins. The lookup sets no exception for
// a missing key, hence the NameError made here. It yields a borrowed reference, so the caller gets
// one of its own, which outlasts a rebinding of the name.
py::object module_global(const char* name) {
  PyObject* value = PyDict_GetItemString(bound().module_namespace, name);
  if (value == nullptr) {
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw py::error_already_set();
  }
  return py::reinterpret_borrow<py::object>(value);
}

py::object parse_timestamp_fn() { return module_global("_parse_timestamp"); }
py::object has_credentials_fn() { return module_global("has_credentials"); }
// A patch of `sync_all` must be made on this module: one made on the cloud module after import is
// not seen, unlike for `providers_with_api`.
py::object sync_all_fn() { return module_global("sync_all"); }
py::object providers_with_api_fn() { return get_attr(bound().cloud, "providers_with_api"); }

// Borrowed from `Bound`: callers must not release it, and can hold it without counting because
// `Bound` never lets go.
py::handle utc() { return bound().utc; }
py::handle datetime_type() { return bound().datetime_class; }

// Yields an aware datetime. `now` is looked up on the class kept at import, so replacing
// `datetime.datetime` in its module later has no effect here.
py::object utc_now() {
  py::object now = get_attr(bound().datetime_class, "now");
  return call(now, py::make_tuple(utc()));
}

py::handle mapping_abc() { return bound().mapping_abc; }

}  // namespace tarnwick_platform::python
