// The check that the interpreter importing the module is the one it was
// built for: the same major and minor version, whatever the micro version
// and build after it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace PythonModule {

/// Absent when `runtimeVersion` (the interpreter's version text) begins with
/// `compiledFor` ("3.11") followed by anything but a decimal digit;
/// otherwise the ImportError text naming both and the interpreter to use.
std::optional<std::string> InterpreterVersionMismatch(std::string_view compiledFor, std::string_view runtimeVersion);

}  // namespace PythonModule
