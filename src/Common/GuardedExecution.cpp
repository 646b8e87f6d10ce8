#include "Common/GuardedExecution.h"

#include "Common/Logging/Logger.h"
#include "Common/Logging/LoggingSystem.h"

namespace guarded_detail {

void LogInternalError(const InternalErrorException& e) noexcept {
  try {
    ORVIK_LOG_ERROR(LoggingSystem::Instance(), "InternalErrorException: " << e.what());
  } catch (...) {
    // Logging is best effort here: the caller is already handling a failure.
  }
}

void LogOnRoot(int priority, const std::string& text) noexcept {
  try {
    ORVIK_LOG(LoggingSystem::Instance(), static_cast<LogLevel>(priority), text);
  } catch (...) {
    // As above: a failed log line must not replace the failure being reported.
  }
}

bool RootAdmits(int priority) noexcept {
  return LoggingSystem::Instance().IsEnabled(static_cast<LogLevel>(priority));
}

}  // namespace guarded_detail
