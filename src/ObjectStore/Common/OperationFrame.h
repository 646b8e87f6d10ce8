// The frame of one object-store operation: its entry and exit debug lines,
// numbered per operation, its entry and exit trace events, and its time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <string>

#include "Common/Logging/Logger.h"
#include "Common/Profile/EventTracer.h"

/// From the operation's entry to its exit (also by an exception). The
/// lines are written only when debug lines are admitted at entry, the exit
/// line only when they still are.
class OperationFrame {
 public:
  template <typename Describe>
  OperationFrame(const Logger& logger, const char* name, std::atomic<uint64_t>& calls, Describe&& describe)
      : logger_(logger),
        name_(name),
        start_(std::chrono::steady_clock::now()),
        exceptions_(std::uncaught_exceptions()) {
    if (logger_.IsEnabled(LogLevel::kDebug)) {
      call_ = ++calls;
      ORVIK_LOG_DEBUG(logger_, name_ << "[" << call_ << "](" << describe() << ") entered");
    }
  }

  /// Records the entry event with `values`, numbered from `events`, when
  /// the tracer records.
  template <typename... Values>
  void Trace(EventTracer* tracer, std::atomic<uint64_t>& events, const Values&... values) {
    if (tracer != nullptr && tracer->IsTracing()) {
      tracer_ = tracer;
      event_ = ++events;
      tracer_->Trace(event_, std::string(name_), values...);
    }
  }

  ~OperationFrame() {
    const auto elapsed = std::chrono::steady_clock::now() - start_;
    if (tracer_ != nullptr && tracer_->IsTracing()) {
      tracer_->Trace(event_, std::string(name_) + " exited",
                     static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count()));
    }
    if (call_ != 0 && logger_.IsEnabled(LogLevel::kDebug)) {
      ORVIK_LOG_DEBUG(logger_, name_ << "[" << call_ << "] exited ("
                                     << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()
                                     << " ms)"
                                     << (std::uncaught_exceptions() != exceptions_ ? " with an exception." : "."));
    }
  }

  OperationFrame(const OperationFrame&) = delete;
  OperationFrame& operator=(const OperationFrame&) = delete;

 private:
  const Logger& logger_;
  const char* name_;
  std::chrono::steady_clock::time_point start_;
  int exceptions_;
  uint64_t call_ = 0;
  EventTracer* tracer_ = nullptr;
  uint64_t event_ = 0;
};
