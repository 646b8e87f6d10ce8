/*
 * Keeps the process-wide log system in one shared pointer guarded by one mutex; callers receive
 * their own reference, so a logger in use survives being replaced.
 */
#include "Compat/Utils/Logging/LogSystemInterface.h"

#include "Common/ThreadAnnotations.h"

namespace Aws {
namespace Utils {
namespace Logging {

namespace {

// Hold this mutex for any access to InstalledLogSystem.
ThreadMutex& LogSystemMutex() {
  static ThreadMutex* const mutex = new ThreadMutex();
  return *mutex;
}

// Leaked on purpose: lines may be logged from threads that outlive static
// destruction.
std::shared_ptr<LogSystemInterface>& InstalledLogSystem() {
  static auto* const logSystem = new std::shared_ptr<LogSystemInterface>();
  return *logSystem;
}

}  // namespace

void InitializeAWSLogging(const std::shared_ptr<LogSystemInterface>& logSystem) {
  // Declared outside the locked block so that the old logger is released after unlocking; its
  // destructor may then log without deadlocking.
  std::shared_ptr<LogSystemInterface> previous;
  {
    ThreadMutexLock lock(LogSystemMutex());
    previous = std::exchange(InstalledLogSystem(), logSystem);
  }
}

void ShutdownAWSLogging() {
  std::shared_ptr<LogSystemInterface> previous;
  {
    ThreadMutexLock lock(LogSystemMutex());
    previous = std::exchange(InstalledLogSystem(), nullptr);
  }
  // Flushed without the lock, so Flush may itself call GetLogSystem.
  if (previous != nullptr) {
    previous->Flush();
  }
}

std::shared_ptr<LogSystemInterface> GetLogSystem() {
  ThreadMutexLock lock(LogSystemMutex());
  return InstalledLogSystem();
}

}  // namespace Logging
}  // namespace Utils
}  // namespace Aws
