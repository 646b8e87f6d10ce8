// The Python class Daemon over PythonDaemonWrapper: its methods with their
// argument names and docstrings, and the conversion of the settings, the
// login, the listing and the status to and from Python objects. No method
// releases the interpreter lock.
#pragma once

namespace pybind11 {
class module_;
}  // namespace pybind11

namespace PythonModule {

/// Registers the class Daemon with its docstring `classDoc`.
void BindDaemon(pybind11::module_& module, const char* classDoc);

}  // namespace PythonModule
