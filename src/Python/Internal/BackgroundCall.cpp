#include "Python/Internal/BackgroundCall.h"

#include "Common/Utils/OwnThreads.h"

namespace PythonModule::Internal {

BackgroundThreads::~BackgroundThreads() { Stop(); }

bool BackgroundThreads::Post(std::function<void()> job) {
  ThreadMutexLock lock(mutex_);
  return !draining_ && Queue(std::move(job));
}

bool BackgroundThreads::PostUndo(std::function<void()> job) {
  ThreadMutexLock lock(mutex_);
  return Queue(std::move(job));
}

bool BackgroundThreads::Queue(std::function<void()> job) {
  if (stopping_) {
    return false;
  }
  jobs_.push_back(std::move(job));
  // Each parked thread takes one job; the first of them may not have woken
  // yet to take an earlier one.
  if (jobs_.size() <= parked_) {
    work_.notify_one();
    return true;
  }
  try {
    threads_.push_back(StartOwnThread([this] { Serve(); }));
  } catch (...) {
    jobs_.pop_back();
    throw;
  }
  return true;
}

void BackgroundThreads::Drain() {
  {
    ThreadMutexLock lock(mutex_);
    // Calls that keep coming would keep it waiting; theirs is the detached
    // wrapper's refusal.
    draining_ = true;
  }
  // Outside the lock: the withdrawal runs the calls' stop callbacks.
  withdrawal_.request_stop();
  ThreadMutexLock lock(mutex_);
  idle_.wait(lock.Native(), [this]() NO_THREAD_SAFETY_ANALYSIS { return jobs_.empty() && running_ == 0; });
}

void BackgroundThreads::Stop() {
  std::vector<std::thread> threads;
  {
    ThreadMutexLock lock(mutex_);
    stopping_ = true;
    work_.notify_all();
    threads = std::move(threads_);
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
}

void BackgroundThreads::Serve() {
  ThreadMutexLock lock(mutex_);
  for (;;) {
    if (!jobs_.empty()) {
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      ++running_;
      lock.Unlock();
      try {
        job();
      } catch (...) {
        // A job's failure has nobody to go to: its call answers by itself.
      }
      job = nullptr;
      lock.Lock();
      if (--running_ == 0 && jobs_.empty()) {
        idle_.notify_all();
      }
      continue;
    }
    if (stopping_) {
      return;
    }
    ++parked_;
    work_.wait(lock.Native());
    --parked_;
  }
}

}  // namespace PythonModule::Internal
