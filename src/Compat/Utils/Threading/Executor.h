// Where asynchronous work runs: a fixed pool of threads and one queue.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "Common/Logging/Logger.h"
#include "Common/ThreadAnnotations.h"

namespace Aws {
namespace Utils {
namespace Threading {

class Executor {
 public:
  virtual ~Executor() = default;
  /// Queues `task`; false when the executor no longer takes work.
  virtual bool Submit(std::function<void()> task) = 0;
};

/// `poolSize` threads take tasks in the order they were submitted. The
/// destructor stops taking work, lets the threads finish what is queued and
/// joins them; it must not run on one of its own threads. A task that throws
/// has nobody to report to: its exception is logged (error, logger
/// "AWS.Executor") and counted, and the thread goes on with the next task.
class PooledThreadExecutor final : public Executor {
 public:
  explicit PooledThreadExecutor(size_t poolSize);
  ~PooledThreadExecutor() override;
  PooledThreadExecutor(const PooledThreadExecutor&) = delete;
  PooledThreadExecutor& operator=(const PooledThreadExecutor&) = delete;

  bool Submit(std::function<void()> task) override;

  /// How many tasks have ended by throwing.
  uint64_t FailedTasks() const noexcept { return failedTasks_.load(std::memory_order_acquire); }

 private:
  void Run();

  ThreadMutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::atomic<uint64_t> failedTasks_{0};
  const Logger logger_{Logger("AWS"), "Executor"};
  std::vector<std::thread> threads_;
};

}  // namespace Threading
}  // namespace Utils
}  // namespace Aws
