// The Python class FileSystem over PythonFileSystemWrapper: its methods with
// their argument names, defaults and docstrings, the dictionaries of
// entries, sizes and statistics, and the interpreter lock released around
// the calls that change the kelsum or move data.
#pragma once

namespace pybind11 {
class module_;
}  // namespace pybind11

namespace PythonModule {

void BindFileSystem(pybind11::module_& module);

}  // namespace PythonModule
