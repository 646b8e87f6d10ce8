// Threads that run work handed to them, a piece at a time on whichever of
// them is free. A thread that has just run a piece keeps looking for more
// for a short while (kLinger) before it sleeps on a condition variable:
// work that comes back to back finds it awake, without a wake-up, and a
// quiet process has every thread asleep, costing nothing.
//
// Threads: Post and ClaimOwn may be called on any number of threads at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>
#include <vector>

#include "Common/ThreadAnnotations.h"

class LingeringThreads {
 public:
  // Longer than the gap between the requests of a batch, or between a
  // request's end and its caller's next one; short enough that a quiet
  // process does not burn a processor for long.
  static constexpr auto kLinger = std::chrono::microseconds(50);

  // Work of one or more pieces, which the threads take one at a time, in
  // the order the work was posted (and whoever posted it too: ClaimOwn).
  class Work {
   public:
    explicit Work(unsigned pieces) : pieces_(pieces) {}
    Work(const Work&) = delete;
    Work& operator=(const Work&) = delete;

    // Runs `piece` on one of the threads, outside their lock. Once it has
    // returned the thread does not touch the work again, so the last piece
    // may end the work's life.
    virtual void Run(unsigned piece) = 0;

   protected:
    virtual ~Work() = default;

   private:
    friend class LingeringThreads;
    unsigned pieces_;
    // Claimed under the threads' lock once posted.
    unsigned next_ = 0;
  };

  // `threads` threads of its own, started at once (none: nothing posted is
  // ever run but by ClaimOwn). std::system_error when the system gives no
  // thread.
  explicit LingeringThreads(unsigned threads);
  // Lets the threads run what is posted and not claimed, then joins them.
  ~LingeringThreads();
  LingeringThreads(const LingeringThreads&) = delete;
  LingeringThreads& operator=(const LingeringThreads&) = delete;

  // Queues the work's pieces behind what was posted before, waking the
  // threads that sleep. The work must live until its last piece has run.
  void Post(Work& work);
  // Claims for the caller the next piece of `work`, posted before; false
  // when every piece of it has been claimed.
  bool ClaimOwn(Work& work, unsigned& piece);

  unsigned Count() const { return static_cast<unsigned>(threads_.size()); }

  // One short pause of a thread that watches for another's progress.
  static void Relax();

 private:
  void RunThread();
  // The next piece of the oldest work, or false when none is waiting.
  bool ClaimLocked(Work*& work, unsigned& piece) REQUIRES(mutex_);
  void TakePieceLocked(Work& work, unsigned& piece) REQUIRES(mutex_);

  ThreadMutex mutex_;
  std::condition_variable wake_;
  std::deque<Work*> queue_ GUARDED_BY(mutex_);
  unsigned sleeping_ GUARDED_BY(mutex_) = 0;
  bool stopping_ GUARDED_BY(mutex_) = false;
  // How many works have pieces nobody has claimed: what lingering threads
  // watch without taking the lock.
  std::atomic<unsigned> waiting_{0};
  std::vector<std::thread> threads_;
};
