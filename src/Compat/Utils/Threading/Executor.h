// Where asynchronous work runs: a fixed pool of threads and one queue.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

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
/// is dropped with its exception (it has nobody to report to).
class PooledThreadExecutor final : public Executor {
 public:
  explicit PooledThreadExecutor(size_t poolSize);
  ~PooledThreadExecutor() override;
  PooledThreadExecutor(const PooledThreadExecutor&) = delete;
  PooledThreadExecutor& operator=(const PooledThreadExecutor&) = delete;

  bool Submit(std::function<void()> task) override;

 private:
  void Run();

  ThreadMutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::vector<std::thread> threads_;
};

}  // namespace Threading
}  // namespace Utils
}  // namespace Aws
