// Blocking work (an HTTP exchange) run for a resumable actor on threads of
// their own: the actor creates a task and awaits it without blocking its
// worker, and the result (or the exception) comes back to it as an ordinary
// actor message. The owner can abandon every unfinished task at once, which
// it does before it changes the thread count and when it lets the pool go.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <unordered_set>
#include <utility>

#include "Actors/CallAsync.h"
#include "Actors/PromiseMessage.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Utils/ScopedAction.h"
#include "Compat/Utils/Threading/Executor.h"

/// Everything but the work items belongs to the owning actor: CreateTask,
/// AwaitTask, Resize, DropUnfinishedRequests and the destructor run in its
/// turns only, so nothing here is locked. A work item touches its function,
/// its weak pointer to the task and the task's atomic flag and query.
template <typename TaskResult>
class AwsThreadPool {
 public:
  class Task {
   public:
    Task() = default;
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

    /// The first of Complete and Fail answers the awaiting actor; every
    /// later one does nothing.
    void Complete(std::unique_ptr<ResultMessage<TaskResult>> result) {
      if (!finished.exchange(true)) {
        query->Complete(std::move(result));
      }
    }
    void Fail(const std::exception_ptr& exception) {
      if (!finished.exchange(true)) {
        query->Fail(exception);
      }
    }
    bool IsFinished() const { return finished.load(); }

    std::shared_ptr<Query<TaskResult>> query;
    std::shared_ptr<Future<TaskResult>> future;
    std::function<void()> work;
    std::atomic<bool> finished{false};
  };
  using TaskRef = std::shared_ptr<Task>;

  AwsThreadPool() = default;
  AwsThreadPool(const AwsThreadPool&) = delete;
  AwsThreadPool& operator=(const AwsThreadPool&) = delete;

  /// Waits for the functions running now (their callers get their results);
  /// the queued ones never run and their callers get "Dropped.".
  ~AwsThreadPool() {
    closing_->store(true);
    executor_.reset();
    DropUnfinishedRequests();
  }

  /// Fails every unfinished task with "Dropped.", then replaces the executor
  /// by one of `threads` threads. The old executor is gone when this
  /// returns: no function of it is running any more, and its queued ones
  /// never run.
  void Resize(uint32_t threads) {
    DropUnfinishedRequests();
    closing_->store(true);
    executor_.reset();
    closing_ = std::make_shared<std::atomic<bool>>(false);
    executor_ = std::make_unique<Aws::Utils::Threading::PooledThreadExecutor>(threads);
  }

  /// Queues `function` for a thread of the executor and returns at once.
  /// `requester` receives the answer: the actor that awaits the task.
  TaskRef CreateTask(std::weak_ptr<ActorRefBase> requester, std::function<TaskResult()> function) {
    auto task = std::make_shared<Task>();
    task->future = std::make_shared<Future<TaskResult>>();
    task->query = std::make_shared<Query<TaskResult>>(ActorRefWeak(std::move(requester)), std::unique_ptr<Message>(),
                                                      FutureMessageRef(task->future));
    std::weak_ptr<Task> weak = task;
    task->work = [function = std::move(function), weak, closing = closing_] {
      // A task dropped before it started, or one queued on an executor being
      // let go, never runs: its caller has had its answer.
      const TaskRef before = weak.lock();
      if (before == nullptr || before->IsFinished() || closing->load()) {
        return;
      }
      try {
        auto result = std::make_unique<ResultMessage<TaskResult>>(function());
        if (const TaskRef task = weak.lock()) {
          task->Complete(std::move(result));
        }
      } catch (...) {
        if (const TaskRef task = weak.lock()) {
          task->Fail(std::current_exception());
        }
      }
    };
    tasks_->insert(task);
    // A copy of the work item: it holds the task only weakly, so a task that
    // everybody let go is freed even while its function still runs.
    executor_->Submit([work = task->work] { work(); });
    return task;
  }

  /// Parks the calling resumable actor until the task's answer arrives, then
  /// returns the result or rethrows the function's exception. The task is
  /// unregistered however the call ends; outside a resumable actor it throws
  /// InternalErrorException "Async/Await call outside the context of a
  /// resumable actor.".
  TaskResult AwaitTask(const TaskRef& task) {
    // Through the registry, not the pool: a stop may destroy the pool while
    // the caller is parked here, and the caller, woken with "Dropped.", then
    // unregisters from the registry the pool left behind.
    ScopedAction unregister([tasks = tasks_, task] { tasks->erase(task); });
    const std::shared_ptr<Future<TaskResult>> future = task->future;
    ResumableActor* actor = CurrentActor();
    return future->Get(*actor);
  }

  /// Fails every registered task that has not finished with
  /// RequestDroppedException "Dropped." and forgets them all.
  void DropUnfinishedRequests() {
    for (const TaskRef& task : *tasks_) {
      if (!task->IsFinished()) {
        task->Fail(ORVIK_MAKE_EXCEPTION_PTR(RequestDroppedException("Dropped.")));
      }
    }
    tasks_->clear();
  }

  /// Tasks created and not yet unregistered.
  size_t RegisteredTasks() const { return tasks_->size(); }

 private:
  std::unique_ptr<Aws::Utils::Threading::PooledThreadExecutor> executor_;
  // Set for the executor being let go: its queued work items then end at
  // once, since the compat executor runs out its queue before it stops.
  std::shared_ptr<std::atomic<bool>> closing_ = std::make_shared<std::atomic<bool>>(false);
  // Shared with the callers parked in AwaitTask, which may outlive the pool.
  std::shared_ptr<std::unordered_set<TaskRef>> tasks_ = std::make_shared<std::unordered_set<TaskRef>>();
};
