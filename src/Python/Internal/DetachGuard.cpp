/*
 * Keeps a count of running uses and a detached flag under one mutex, so that a use either enters
 * before the detach and is waited for, or is refused.
 */
#include "Python/Internal/DetachGuard.h"

#include <stdexcept>

namespace PythonModule::Internal {

DetachGuard::Use::~Use() { guard_.Leave(); }

DetachGuard::Use DetachGuard::Enter() {
  ThreadMutexLock lock(mutex_);
  if (detached_) {
    throw std::runtime_error(detachedText_);
  }
  ++running_;
  // Built directly in the caller's object, as Use cannot be copied, so each Enter is matched by
  // exactly one Leave.
  return Use(*this);
}

bool DetachGuard::Detach() {
  ThreadMutexLock lock(mutex_);
  const bool first = !detached_;
  detached_ = true;
  idle_.wait(lock.Native(), [this]() NO_THREAD_SAFETY_ANALYSIS { return running_ == 0; });
  return first;
}

void DetachGuard::ThrowIfDetached() const {
  ThreadMutexLock lock(mutex_);
  if (detached_) {
    throw std::runtime_error(detachedText_);
  }
}

void DetachGuard::Leave() {
  ThreadMutexLock lock(mutex_);
  if (--running_ == 0) {
    idle_.notify_all();
  }
}

}  // namespace PythonModule::Internal
