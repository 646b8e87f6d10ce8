// Runs work whose failure must not escape, or must be logged on its way out:
// destructors, stop paths and best-effort look-ups. Every helper describes a
// failure with ExceptionToString, logs through the root logger of the logging
// system, and also logs an InternalErrorException at error level, because such
// a failure means the system itself is inconsistent.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <type_traits>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

namespace guarded_detail {

// The prefix that marks a failure text of the guarded helpers in the log.
inline constexpr const char* kFailurePrefix = "*** ";

// Writes "InternalErrorException: " and the exception's message at error
// level on the root logger, when the root logger admits errors.
void LogInternalError(const InternalErrorException& e) noexcept;

// Writes `text` at `priority` (a log level number) on the root logger when the
// root logger admits that priority.
void LogOnRoot(int priority, const std::string& text) noexcept;

// Whether the root logger admits lines of `priority`.
bool RootAdmits(int priority) noexcept;

inline constexpr int kErrorPriority = 3;
inline constexpr int kDebugPriority = 7;

}  // namespace guarded_detail

/// Calls `work` and returns its result. When it throws, the failure becomes a
/// text (prefix "*** ", then ExceptionToString at `level`) that is passed to
/// `on_error`, whose result is returned instead. Nothing that `work` throws
/// leaves this call; what `on_error` throws does. Runs on the caller's thread.
template <typename Work, typename OnError>
std::invoke_result_t<Work&> ExecuteGuarded(Work&& work, OnError&& onError, ExceptionDetails::Level level) {
  std::string failure;
  try {
    try {
      return std::invoke(work);
    } catch (const InternalErrorException& e) {
      guarded_detail::LogInternalError(e);
      throw;
    }
  } catch (...) {
    failure = CurrentExceptionToString(guarded_detail::kFailurePrefix, level);
  }
  // Outside the handler, so that what the callback throws is not tangled with
  // the exception being handled.
  return std::invoke(onError, failure);
}

/// Calls `work` and returns its result; when it throws, logs the detailed
/// failure text at debug level on the root logger and returns a
/// value-initialised result (empty text, zero, false, empty path; nothing for
/// no result). Never throws unless the result's own construction does.
template <typename Work>
std::invoke_result_t<Work&> ExecuteSafe(Work&& work) {
  using Result = std::invoke_result_t<Work&>;
  return ExecuteGuarded(
      std::forward<Work>(work),
      [](const std::string& failure) -> Result {
        guarded_detail::LogOnRoot(guarded_detail::kDebugPriority, failure);
        return Result();
      },
      ExceptionDetails::Level::Detailed);
}

/// Calls `work` and returns its result; when it throws, logs the detailed
/// failure text ("*** " prefix) at error level when `log_as_error` is set, else
/// at debug level, and lets the same exception object continue to the caller
/// with its type and details.
template <typename Work>
std::invoke_result_t<Work&> ExecuteGuardedAndRethrow(Work&& work, bool logAsError) {
  try {
    try {
      return std::invoke(work);
    } catch (const InternalErrorException& e) {
      guarded_detail::LogInternalError(e);
      throw;
    }
  } catch (...) {
    const int priority = logAsError ? guarded_detail::kErrorPriority : guarded_detail::kDebugPriority;
    if (guarded_detail::RootAdmits(priority)) {
      guarded_detail::LogOnRoot(
          priority, CurrentExceptionToString(guarded_detail::kFailurePrefix, ExceptionDetails::Level::Detailed));
    }
    throw;
  }
}
