// How a native failure reaches Python: one built-in Python exception chosen
// by the native exception's type, with the text given where it was raised
// (never the throw site, type name or other details that a wrapped
// exception's what() adds).
#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

namespace PythonModule {

/// An id that names no open handle: OSError EBADF, as a closed descriptor
/// is refused, with what() as its text.
class BadHandleError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// A file-system call's failure on the paths it was given: raised as `inner`
/// is, with the paths as the OSError's filename and filename2, so that a
/// program knows which entry it was without parsing the text.
struct PathFailure {
  std::exception_ptr inner;
  std::string filename;
  std::optional<std::string> filename2;
};

/// A daemon operation's failure behind the operation's prefix ("Failed to
/// link to kelsum: "): raised as `inner` is, of its Python type, with the
/// prefix before its text, so that a program can tell a refused secret
/// (PermissionError) from an unreachable service (ConnectionError). Its
/// what() is the prefix and the inner failure's text, as native callers see it.
class PrefixedFailure : public std::runtime_error {
 public:
  /// The failure being handled (std::current_exception), whose text is
  /// `innerText`, behind `prefix`.
  PrefixedFailure(const std::string& prefix, const std::string& innerText);

  const std::exception_ptr& Inner() const { return inner_; }
  const std::string& Prefix() const { return prefix_; }

 private:
  std::exception_ptr inner_;
  std::string prefix_;
};

/// `call()`, anything it throws rethrown as a PathFailure on the paths.
template <typename Call>
decltype(auto) OnPaths(const std::string& filename, const std::string* filename2, Call&& call) {
  try {
    return call();
  } catch (...) {
    throw PathFailure{std::current_exception(), filename,
                      filename2 == nullptr ? std::nullopt : std::optional<std::string>(*filename2)};
  }
}

/// The text given when the error was raised: a wrapped exception's
/// original message, any other exception's what().
const char* GetExceptionText(const std::exception& e);
/// GetExceptionText, then ": " and the first additional argument of a
/// wrapped exception that carries any; further ones are not shown.
std::string GetExceptionTextWithArgument(const std::exception& e);

/// Adds the module's nine translators to the binding library's
/// process-wide list (tried last registered first). Once per process, with
/// the interpreter lock held.
void RegisterExceptionTranslators();

}  // namespace PythonModule
