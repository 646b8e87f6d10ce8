#include "Compat/Utils/Threading/Executor.h"

#include <algorithm>

#include "Common/ExceptionWrapper.h"
#include "Common/Utils/OwnThreads.h"

namespace Aws {
namespace Utils {
namespace Threading {

PooledThreadExecutor::PooledThreadExecutor(size_t poolSize) {
  const size_t count = std::max<size_t>(poolSize, 1);
  threads_.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    threads_.push_back(StartOwnThread([this] { Run(); }));
  }
}

PooledThreadExecutor::~PooledThreadExecutor() {
  {
    ThreadMutexLock lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) {
    thread.join();
  }
}

bool PooledThreadExecutor::Submit(std::function<void()> task) {
  {
    ThreadMutexLock lock(mutex_);
    if (stopping_) {
      return false;
    }
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
  return true;
}

void PooledThreadExecutor::Run() {
  for (;;) {
    std::function<void()> task;
    {
      ThreadMutexLock lock(mutex_);
      wake_.wait(lock.Native(), [this]() NO_THREAD_SAFETY_ANALYSIS { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) {
        return;  // stopping and drained
      }
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    try {
      task();
    } catch (...) {
      failedTasks_.fetch_add(1, std::memory_order_acq_rel);
      ORVIK_LOG_ERROR(logger_,
                      CurrentExceptionToString("A pooled task failed: ", ExceptionDetails::Level::Detailed));
    }
  }
}

}  // namespace Threading
}  // namespace Utils
}  // namespace Aws
