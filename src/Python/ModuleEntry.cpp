// The interpreter's entry of the extension module orvik_native, its only
// exported symbol: the interpreter calls it once, at the first import.
#include <pybind11/pybind11.h>

#include <optional>
#include <string>

#include "Python/InterpreterVersion.h"
#include "Python/ModuleDefinition.h"

namespace {

pybind11::module_::module_def orvikNativeDefinition;

}  // namespace

PYBIND11_PLUGIN_IMPL(orvik_native) {
  // Checked before anything else is touched: a module built for another
  // interpreter must not run a line of the binding library.
  const std::optional<std::string> mismatch = PythonModule::InterpreterVersionMismatch(
      PYBIND11_TOSTRING(PY_MAJOR_VERSION) "." PYBIND11_TOSTRING(PY_MINOR_VERSION), Py_GetVersion());
  if (mismatch) {
    PyErr_SetString(PyExc_ImportError, mismatch->c_str());
    return nullptr;
  }
  PYBIND11_ENSURE_INTERNALS_READY
  pybind11::module_ module;
  try {
    module = pybind11::module_::create_extension_module("orvik_native", nullptr, &orvikNativeDefinition);
  } catch (pybind11::error_already_set& e) {
    // The interpreter could not make the module (memory, most likely): its
    // own error is the one to see.
    e.restore();
    return nullptr;
  }
  try {
    PythonModule::DefineOrvikNative(module);
    return module.ptr();
  }
  PYBIND11_CATCH_INIT_EXCEPTIONS
}
