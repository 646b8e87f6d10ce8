// Runs an operation that holds something (a cross-node lock) and releases it
// on every way out, with the release outside any exception handler: the
// release awaits another actor, and a call of a resumable actor must not
// park while it handles an exception (nor while one unwinds through a
// destructor), so a scope guard cannot do it.
#pragma once

#include <exception>
#include <functional>
#include <string>

#include "Common/ExceptionWrapper.h"
#include "Common/Logging/Logger.h"

namespace ConfigManagerInternal {

/// Runs `body`, then `release`. When `body` fails, its exception is rethrown
/// after the release; a failure of that release is then only logged on
/// `logger`, so the caller sees the first failure.
template <typename Body>
void RunThenRelease(const Logger& logger, Body&& body, const std::function<void()>& release) {
  std::exception_ptr failure;
  try {
    body();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    release();
    return;
  }
  std::string releaseFailure;
  try {
    release();
  } catch (...) {
    releaseFailure = CurrentExceptionToString("", ExceptionDetails::Level::Original);
  }
  if (!releaseFailure.empty()) {
    ORVIK_LOG_WARNING(logger, "Failed to release after a failed change: " << releaseFailure);
  }
  std::rethrow_exception(failure);
}

}  // namespace ConfigManagerInternal
