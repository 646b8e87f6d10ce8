#include "Platform/Termination.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/LoggingSystem.h"
#include "Common/ThreadAnnotations.h"
#include "Platform/Platform.h"

namespace {

struct TerminationState {
  std::unique_ptr<std::once_flag> once = std::make_unique<std::once_flag>();
  ThreadMutex reason_mutex;
  std::string reason GUARDED_BY(reason_mutex);
  std::atomic<bool> terminating{false};
};

TerminationState& State() {
  static TerminationState state;
  return state;
}

}  // namespace

void RequestTermination(const std::string& reason) {
  TerminationState& state = State();
  std::call_once(*state.once, [&state, &reason] {
    {
      ThreadMutexLock lock(state.reason_mutex);
      state.reason = reason;
    }
    if (!reason.empty()) {
      ORVIK_LOG_INFO(LoggingSystem::Instance(), "Terminating on " << reason);
    }
    Platform::RequestProcessTermination();
  });
}

void RequestTerminationOnError(const std::string& reason) {
  State().terminating.store(true);
  RequestTermination(reason);
}

void CheckTerminationState() {
  TerminationState& state = State();
  if (state.terminating.load()) {
    ORVIK_THROW(InvalidStateException(GetTerminationReason()));
  }
}

std::string GetTerminationReason() {
  TerminationState& state = State();
  ThreadMutexLock lock(state.reason_mutex);
  return state.reason;
}

void ResetTermination() {
  TerminationState& state = State();
  state.terminating.store(false);
  state.once = std::make_unique<std::once_flag>();
}
