// Native calls that may wait long (at the hub, for a lock), run on a thread
// other than the caller's, so that the caller can wait in slices and give up
// between them: a Python program interrupted while it waits gets its
// KeyboardInterrupt at once. A call given up goes on alone: its stop token
// tells it that nobody waits any more, and what it achieves all the same
// goes to its undo (a lock granted late is given back, a file opened late is
// closed), so that nothing stays held in the caller's name.
//
// Threads: BackgroundThreads keeps the threads parked between calls (as many
// as ran at once), so that a call costs two hand-offs and no thread start.
// The owner of a BackgroundCall (the thread that started it) waits, takes or
// gives up; the work and the undo run on the pool's threads. Each object's
// mutex guards its own state and is never held while a job, a work or an
// undo runs. The owner of the pool withdraws every call at once when its
// target goes (Drain): a call's work may otherwise wait for minutes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "Common/ThreadAnnotations.h"

namespace PythonModule::Internal {

class BackgroundThreads {
 public:
  BackgroundThreads() = default;
  /// Stop.
  ~BackgroundThreads();
  BackgroundThreads(const BackgroundThreads&) = delete;
  BackgroundThreads& operator=(const BackgroundThreads&) = delete;

  /// Runs `job` on a parked thread, or on a new one when none is parked
  /// (std::system_error when none can start). False after Drain or Stop:
  /// nothing runs.
  bool Post(std::function<void()> job) EXCLUDES(mutex_);
  /// Post for the undo of a call given up, which a drain still takes: false
  /// only after Stop.
  bool PostUndo(std::function<void()> job) EXCLUDES(mutex_);
  /// Refuses new calls (Post), withdraws the running ones (each is asked to
  /// stop, as when its caller gives up: a blocking lock makes no further
  /// attempt), then waits until no job is queued or running.
  void Drain() EXCLUDES(mutex_);
  /// Asked to stop once Drain has begun; every call's work hears of it.
  std::stop_token Withdrawal() const { return withdrawal_.get_token(); }
  bool IsWithdrawn() const { return withdrawal_.stop_requested(); }
  /// Refuses every later job, lets the queued ones run, then ends and joins
  /// every thread. Never from a job.
  void Stop() EXCLUDES(mutex_);

 private:
  bool Queue(std::function<void()> job) REQUIRES(mutex_);
  void Serve() EXCLUDES(mutex_);

  ThreadMutex mutex_;
  /// A job queued, or the pool stopping.
  std::condition_variable work_;
  /// Nothing queued or running.
  std::condition_variable idle_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mutex_);
  size_t parked_ GUARDED_BY(mutex_) = 0;
  size_t running_ GUARDED_BY(mutex_) = 0;
  bool draining_ GUARDED_BY(mutex_) = false;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::vector<std::thread> threads_ GUARDED_BY(mutex_);
  /// Thread-safe by itself.
  std::stop_source withdrawal_;
};

template <class Result>
class BackgroundCall {
 public:
  /// Asked to stop once the owner gives up; it may finish what it does, and
  /// then answers.
  using Work = std::function<Result(std::stop_token)>;
  /// Gets the answer of a call given up (never an exception of the work);
  /// must not throw. Empty: nothing to undo.
  using Undo = std::function<void(Result&)>;

  /// The work posted to `threads`, which must outlive the call's jobs; null
  /// when they refuse it (drained or stopped).
  static std::shared_ptr<BackgroundCall> Start(BackgroundThreads& threads, Work work, Undo undo) {
    std::shared_ptr<BackgroundCall> call(new BackgroundCall(threads, std::move(undo)));
    const bool posted = threads.Post([call, work = std::move(work)] { call->Run(work); });
    return posted ? call : nullptr;
  }

  /// Whether the answer is there, after waiting at most `slice` for it.
  bool WaitFor(std::chrono::milliseconds slice) EXCLUDES(mutex_) {
    ThreadMutexLock lock(mutex_);
    return changed_.wait_for(lock.Native(), slice, [this]() NO_THREAD_SAFETY_ANALYSIS { return answered_; });
  }

  /// The answer, or the work's exception rethrown; waits for it. A work
  /// that failed once the pool's withdrawal had reached it throws
  /// `withdrawnFailure` instead: its failure may be the withdrawal's doing
  /// (a wait it gave up). An answer is always its own: the work finished.
  /// Once, and never after GiveUp.
  Result Take(const std::exception_ptr& withdrawnFailure) EXCLUDES(mutex_) {
    ThreadMutexLock lock(mutex_);
    changed_.wait(lock.Native(), [this]() NO_THREAD_SAFETY_ANALYSIS { return answered_; });
    if (error_) {
      std::rethrow_exception(withdrawnBeforeAnswer_ ? withdrawnFailure : error_);
    }
    return std::move(*answer_);
  }

  /// Nobody will take the answer: the work is asked to stop, and whatever it
  /// answers goes to the undo, on a thread of the pool. Once, never after Take.
  void GiveUp() EXCLUDES(mutex_) {
    std::shared_ptr<Result> unwanted;
    {
      ThreadMutexLock lock(mutex_);
      givenUp_ = true;
      // Not there yet: the work, when it answers, sees that it was given up.
      if (answered_ && answer_ && undo_) {
        unwanted = std::make_shared<Result>(std::move(*answer_));
        answer_.reset();
      }
    }
    // Outside the lock: the work's stop callbacks run here.
    stop_.request_stop();
    if (!unwanted) {
      return;
    }
    // Already there: undone as one that comes later is. A stopped pool runs
    // nothing more, and its owner has ended what the undo would reach.
    static_cast<void>(threads_.PostUndo([undo = undo_, unwanted] { undo(*unwanted); }));
  }

 private:
  BackgroundCall(BackgroundThreads& threads, Undo undo)
      : threads_(threads),
        undo_(std::move(undo)),
        // The pool's withdrawal reaches the work as its caller's giving up
        // would; a call started after it is asked to stop at once.
        withdrawn_(threads.Withdrawal(), [this] { stop_.request_stop(); }) {}

  void Run(const Work& work) EXCLUDES(mutex_) {
    std::optional<Result> answer;
    std::exception_ptr error;
    try {
      answer.emplace(work(stop_.get_token()));
    } catch (...) {
      error = std::current_exception();
    }
    const bool withdrawn = threads_.IsWithdrawn();
    ThreadMutexLock lock(mutex_);
    if (givenUp_) {
      lock.Unlock();
      if (answer && undo_) {
        undo_(*answer);
      }
      return;
    }
    answer_ = std::move(answer);
    error_ = error;
    withdrawnBeforeAnswer_ = withdrawn;
    answered_ = true;
    changed_.notify_all();
  }

  BackgroundThreads& threads_;
  const Undo undo_;
  std::stop_source stop_;
  const std::stop_callback<std::function<void()>> withdrawn_;
  ThreadMutex mutex_;
  std::condition_variable changed_;
  std::optional<Result> answer_ GUARDED_BY(mutex_);
  std::exception_ptr error_ GUARDED_BY(mutex_);
  bool answered_ GUARDED_BY(mutex_) = false;
  /// The pool's withdrawal had reached the work by the time it answered.
  bool withdrawnBeforeAnswer_ GUARDED_BY(mutex_) = false;
  bool givenUp_ GUARDED_BY(mutex_) = false;
};

}  // namespace PythonModule::Internal
