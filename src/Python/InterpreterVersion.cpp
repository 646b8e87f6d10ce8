#include "Python/InterpreterVersion.h"

namespace PythonModule {

std::optional<std::string> InterpreterVersionMismatch(std::string_view compiledFor,
                                                      std::string_view runtimeVersion) {
  const bool samePrefix = runtimeVersion.substr(0, compiledFor.size()) == compiledFor;
  // "3.1" must not pass for "3.11", nor "3.11" for "3.110".
  const bool digitAfter = runtimeVersion.size() > compiledFor.size() && runtimeVersion[compiledFor.size()] >= '0' &&
                          runtimeVersion[compiledFor.size()] <= '9';
  if (samePrefix && !digitAfter) {
    return std::nullopt;
  }
  return "Python version mismatch: module was compiled for Python " + std::string(compiledFor) +
         ", but the interpreter version is incompatible: " + std::string(runtimeVersion) + ".";
}

}  // namespace PythonModule
