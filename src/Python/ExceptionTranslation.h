// How a native failure reaches Python: one built-in Python exception chosen
// by the native exception's type, with the text given where it was raised
// (never the throw site, type name or other details that a wrapped
// exception's what() adds).
#pragma once

#include <exception>
#include <string>

namespace PythonModule {

/// The text given when the error was raised: a wrapped exception's
/// original message, any other exception's what().
const char* GetExceptionText(const std::exception& e);
/// GetExceptionText, then ": " and the first additional argument of a
/// wrapped exception that carries any; further ones are not shown.
std::string GetExceptionTextWithArgument(const std::exception& e);

/// Adds the module's seven translators to the binding library's
/// process-wide list (tried last registered first). Once per process, with
/// the interpreter lock held.
void RegisterExceptionTranslators();

}  // namespace PythonModule
