#include "module_functions.hpp"

#include <array>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>

namespace tarnwick_platform::python {
namespace {

constexpr std::size_t kMaxFunctions = 8;

// What each forwarder calls; strong references never released.
std::array<PyObject*, kMaxFunctions> targets{};

template <std::size_t Index>
PyObject* forward(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  return PyObject_Call(targets[Index], args, kwargs);
}

template <std::size_t... Index>
constexpr std::array<PyCFunctionWithKeywords, kMaxFunctions> make_forwarders(
    std::index_sequence<Index...>) {
  return {&forward<Index>...};
}

constexpr auto forwarders = make_forwarders(std::make_index_sequence<kMaxFunctions>());
std::size_t used = 0;

// The docstring CPython reads a text signature from: "name(params)\n--\n\ntext".
std::string internal_doc(const char* name, const py::object& function) {
  std::string doc;
  py::object signature = py::getattr(function, "__text_signature__", py::none());
  if (!signature.is_none()) doc = name + signature.cast<std::string>() + "\n--\n\n";
  py::object text = py::getattr(function, "__doc__", py::none());
  if (!text.is_none()) doc += text.cast<std::string>();
  return doc;
}

}  // namespace

void rebind_as_module_functions(py::module_& module, std::initializer_list<const char*> names) {
  py::object module_name = module.attr("__name__");
  for (const char* name : names) {
    if (used == kMaxFunctions) throw std::length_error("rebind_as_module_functions: no room");
    py::object target = module.attr(name);
    // Leaked on purpose: a PyMethodDef must outlive every function made from it. With
    // METH_KEYWORDS CPython calls the forwarder with the keywords too; the cast goes through
    // void(*)(), the way CPython's own modules cast such functions.
    auto* def = new PyMethodDef{
        name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(forwarders[used])),
        METH_VARARGS | METH_KEYWORDS, (new std::string(internal_doc(name, target)))->c_str()};
    PyObject* function = PyCFunction_NewEx(def, module.ptr(), module_name.ptr());
    if (function == nullptr) throw py::error_already_set();
    targets[used++] = target.release().ptr();
    module.attr(name) = py::reinterpret_steal<py::object>(function);
  }
}

}  // namespace tarnwick_platform::python
