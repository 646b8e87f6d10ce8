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
  // The second sentence says how to get on: the build takes Debian 12's own
  // interpreter, which another python3 first on PATH hides.
  return "Python version mismatch: module was compiled for Python " + std::string(compiledFor) +
         ", but the interpreter version is incompatible: " + std::string(runtimeVersion) +
         ". Import it with Python " + std::string(compiledFor) +
         ", the interpreter it was built for (Debian 12's /usr/bin/python3 is Python 3.11).";
}

}  // namespace PythonModule
