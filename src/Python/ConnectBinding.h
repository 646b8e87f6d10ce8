// The Python class Connect over PythonConnectWrapper: its twelve methods with
// their argument names, defaults and docstrings, the data-store and listing
// dictionaries, and the interpreter lock released around every native call.
#pragma once

namespace pybind11 {
class module_;
}  // namespace pybind11

namespace PythonModule {

void BindConnect(pybind11::module_& module, const char* classDoc);

}  // namespace PythonModule
