#include "EmbeddedPython.h"

#include "Python/ModuleDefinition.h"

PYBIND11_EMBEDDED_MODULE(orvik_native, module) { PythonModule::DefineOrvikNative(module); }

namespace python_test {

void EnsureInterpreter() {
  // Never finalised: the module's objects and the SDK live until the end of
  // the process, as in a Python program.
  static const bool started = [] {
    py::initialize_interpreter();
    // Imported once, as a program's import would: the classes exist and the
    // translators are registered before any test hands Python an object.
    py::module_::import("orvik_native");
    return true;
  }();
  static_cast<void>(started);
}

py::dict Run(const std::string& code, py::dict scope) {
  EnsureInterpreter();
  py::dict globals;
  globals["__builtins__"] = py::module_::import("builtins");
  globals["orvik_native"] = py::module_::import("orvik_native");
  for (const auto& item : scope) {
    globals[item.first] = item.second;
  }
  try {
    py::exec(code, globals);
  } catch (py::error_already_set& e) {
    ADD_FAILURE() << "Python raised " << e.what();
  }
  return globals;
}

}  // namespace python_test
