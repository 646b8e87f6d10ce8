// What the module orvik_native holds: its docstring and version, the
// object-storage SDK reference, the exception translators and the classes
// Daemon, FileSystem and Connect. Shared by the interpreter's entry of the
// extension module and by programs that embed the interpreter and define
// the module themselves.
#pragma once

namespace pybind11 {
class module_;
}  // namespace pybind11

namespace PythonModule {

/// The module's docstring and version.
inline constexpr char kModuleDoc[] = "Orvik Python binding - native module";
inline constexpr char kModuleVersion[] = "0.8.12";

/// Fills a freshly created module; the interpreter lock held. Throws what
/// the binding library throws when a step fails.
void DefineOrvikNative(pybind11::module_& module);

}  // namespace PythonModule
