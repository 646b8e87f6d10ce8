/*
 * Writes the entry and exit lines of a traced operation. Enter numbers the call and notes the
 * start time and the count of exceptions in flight; the destructor compares against these to
 * report duration and outcome.
 */
#include "FileSystem/Auth/V6/TracedOperation.h"

#include <exception>

#include "Common/Logging/LogLevel.h"
#include "Common/Logging/Logger.h"
#include "Common/Logging/LoggingSystem.h"

namespace Auth::V6 {

namespace {

std::string WithoutFirstNamespace(const char* qualifiedName) {
  const std::string name(qualifiedName);
  const size_t separator = name.find("::");
  // A name without "::" is kept whole.
  return separator == std::string::npos ? name : name.substr(separator + 2);
}

}  // namespace

TraceSite::TraceSite(const char* qualifiedName)
    : qualifiedName_(qualifiedName), traceName_(WithoutFirstNamespace(qualifiedName)) {}

bool TracedOperation::IsTracing() { return LoggingSystem::Instance().IsEnabled(LogLevel::kTrace); }

void TracedOperation::Enter(const std::string& arguments) {
  // Counting starts at 1, so a call number of 0 means that no entry was recorded; the destructor
  // relies on this.
  call_ = ++site_.calls_;
  start_ = std::chrono::steady_clock::now();
  exceptions_ = std::uncaught_exceptions();
  ORVIK_LOG_TRACE(LoggingSystem::Instance(), site_.traceName_ << "[" << call_ << "](" << arguments << ") entered");
}

TracedOperation::~TracedOperation() {
  if (call_ == 0 || !IsTracing()) {
    return;
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
  // Counts are compared because the operation may itself run during unwinding: 1 at entry and 1 at
  // exit is a normal end, 1 and then 2 a failing one.
  const bool failing = std::uncaught_exceptions() != exceptions_;
  // A destructor that throws while an exception leaves the operation would
  // end the process: a line that cannot be written is dropped.
  try {
    ORVIK_LOG_TRACE(LoggingSystem::Instance(), site_.traceName_ << "[" << call_ << "] exited (" << elapsed.count()
                                                                << " ms)"
                                                                << (failing ? " with an exception." : "."));
  } catch (...) {
  }
}

}  // namespace Auth::V6
