#include "FileAccessor/Linux/LingeringThreads.h"

#include <algorithm>

#include "Common/Utils/OwnThreads.h"

void LingeringThreads::Relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

LingeringThreads::LingeringThreads(unsigned threads) {
  threads_.reserve(threads);
  try {
    for (unsigned i = 0; i < threads; ++i) {
      threads_.push_back(StartOwnThread([this] { RunThread(); }));
    }
  } catch (...) {
    // The threads already running would outlive their object otherwise.
    {
      ThreadMutexLock lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) {
      thread.join();
    }
    throw;
  }
}

LingeringThreads::~LingeringThreads() {
  {
    ThreadMutexLock lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) {
    thread.join();
  }
}

void LingeringThreads::Post(Work& work) {
  bool wake = false;
  {
    ThreadMutexLock lock(mutex_);
    queue_.push_back(&work);
    waiting_.fetch_add(1, std::memory_order_release);
    wake = sleeping_ > 0;
  }
  if (wake) {
    wake_.notify_all();
  }
}

bool LingeringThreads::ClaimOwn(Work& work, unsigned& piece) {
  ThreadMutexLock lock(mutex_);
  if (work.next_ == work.pieces_) {
    return false;
  }
  TakePieceLocked(work, piece);
  return true;
}

void LingeringThreads::TakePieceLocked(Work& work, unsigned& piece) {
  piece = work.next_++;
  if (work.next_ == work.pieces_) {
    queue_.erase(std::find(queue_.begin(), queue_.end(), &work));
    waiting_.fetch_sub(1, std::memory_order_relaxed);
  }
}

bool LingeringThreads::ClaimLocked(Work*& work, unsigned& piece) {
  if (queue_.empty()) {
    return false;
  }
  work = queue_.front();
  TakePieceLocked(*work, piece);
  return true;
}

void LingeringThreads::RunThread() {
  ThreadMutexLock lock(mutex_);
  for (;;) {
    Work* work = nullptr;
    unsigned piece = 0;
    if (ClaimLocked(work, piece)) {
      lock.Unlock();
      work->Run(piece);
      // Linger: the next piece of a batch usually comes within microseconds.
      const auto until = std::chrono::steady_clock::now() + kLinger;
      while (waiting_.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until) {
        Relax();
      }
      lock.Lock();
      continue;
    }
    if (stopping_) {
      return;
    }
    ++sleeping_;
    wake_.wait(lock.Native());
    --sleeping_;
  }
}
