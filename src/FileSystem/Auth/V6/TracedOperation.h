// The trace lines and the profiling of one principal operation: an "entered"
// line with the call's number and arguments and an "exited" line with its
// whole milliseconds, both at trace level on the root logger and only while it
// admits that level, and the call's duration in the profiler named after the
// operation while profiling is on.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "Common/Profile/Profiler.h"

namespace Auth::V6 {

/// One per operation, a function-local static: its call counter (advanced
/// only while tracing) and its profiler, looked up once.
class TraceSite {
 public:
  /// `qualifiedName` names the profiler ("Auth::V6::Class::Operation"); the
  /// lines drop its first namespace ("V6::Class::Operation").
  explicit TraceSite(const char* qualifiedName);

  TraceSite(const TraceSite&) = delete;
  TraceSite& operator=(const TraceSite&) = delete;

 private:
  friend class TracedOperation;

  const char* qualifiedName_;
  std::string traceName_;
  std::atomic<uint64_t> calls_{0};
  std::atomic<Profiler*> profiler_{nullptr};
};

/// From the operation's entry to its exit, also by an exception, which the
/// exit line names.
class TracedOperation {
 public:
  /// `describe` gives the traced arguments joined by ", "; it is called only
  /// when the entry line is written.
  template <typename Describe>
  TracedOperation(TraceSite& site, Describe&& describe)
      : site_(site), profile_(site.profiler_, site.qualifiedName_) {
    if (IsTracing()) {
      Enter(describe());
    }
  }
  ~TracedOperation();

  TracedOperation(const TracedOperation&) = delete;
  TracedOperation& operator=(const TracedOperation&) = delete;

 private:
  static bool IsTracing();
  void Enter(const std::string& arguments);

  TraceSite& site_;
  ProfileScope profile_;
  uint64_t call_ = 0;
  std::chrono::steady_clock::time_point start_{};
  int exceptions_ = 0;
};

}  // namespace Auth::V6
