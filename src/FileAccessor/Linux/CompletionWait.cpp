#include "FileAccessor/Linux/CompletionWait.h"

#include <cerrno>
#include <chrono>
#include <exception>
#include <thread>

#include "Actors/Dispatcher.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Logging/LoggingSystem.h"
#include "FileAccessor/Unix/IoErrors.h"

namespace FileAccessorInternal {

namespace {

constexpr auto kReissueDelay = std::chrono::milliseconds(1);

}  // namespace

void AwaitCompletion(const std::function<int()>& wait) {
  const BlockingScope blocking;
  for (;;) {
    const int error = wait();
    if (error == 0) {
      return;
    }
    if (error == EINTR || error == EAGAIN) {
      continue;
    }
    const std::exception_ptr failure = HandleIoError("AsyncAwaitOne failed", error);
    ORVIK_LOG_WARNING(LoggingSystem::Instance(), ExceptionToString(failure, "", ExceptionDetails::Level::Original));
    std::rethrow_exception(failure);
  }
}

void PauseBeforeReissue() {
  const BlockingScope blocking;
  std::this_thread::sleep_for(kReissueDelay);
}

}  // namespace FileAccessorInternal
