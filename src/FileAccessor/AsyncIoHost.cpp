#include "FileAccessor/AsyncIoHost.h"

#include <utility>

bool IoFuture::IsReady() const {
  ThreadMutexLock lock(mutex_);
  return ready_;
}

uint64_t IoFuture::Get() const {
  ThreadMutexLock lock(mutex_);
  if (exception_) {
    std::rethrow_exception(exception_);
  }
  return bytes_;
}

std::exception_ptr IoFuture::GetException() const {
  ThreadMutexLock lock(mutex_);
  return exception_;
}

void IoFuture::OnReady(Callback callback) {
  {
    ThreadMutexLock lock(mutex_);
    if (!ready_) {
      callbacks_.push_back(std::move(callback));
      return;
    }
  }
  callback(*this);
}

void IoFuture::SetValue(uint64_t bytes) { Complete(bytes, nullptr); }

void IoFuture::SetException(std::exception_ptr exception) { Complete(0, std::move(exception)); }

void IoFuture::Complete(uint64_t bytes, std::exception_ptr exception) {
  std::vector<Callback> callbacks;
  {
    ThreadMutexLock lock(mutex_);
    if (ready_) {
      return;
    }
    ready_ = true;
    bytes_ = bytes;
    exception_ = std::move(exception);
    callbacks.swap(callbacks_);
  }
  for (Callback& callback : callbacks) {
    callback(*this);
  }
}
