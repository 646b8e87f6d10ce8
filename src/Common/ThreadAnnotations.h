// Clang's thread-safety analysis, and the plain mutex it can see.
//
// The attributes are checked by a clang build with -Wthread-safety; GCC
// ignores them. libstdc++'s std::mutex carries no capability attributes, so
// members guarded by a lock use ThreadMutex and ThreadMutexLock below, which
// are std::mutex and std::unique_lock with the annotations added and nothing
// else: no recursion, no timed locking.
#pragma once

#include <mutex>

#if defined(__clang__)
#define ORVIK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ORVIK_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) ORVIK_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY ORVIK_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) ORVIK_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) ORVIK_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) ORVIK_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) ORVIK_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) ORVIK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) ORVIK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ORVIK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ORVIK_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) ORVIK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) ORVIK_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) ORVIK_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS ORVIK_THREAD_ANNOTATION(no_thread_safety_analysis)

/// A std::mutex the analysis knows as a capability. Not recursive: a
/// function that needs the lock already held is named ...Locked() and
/// declared REQUIRES(mutex).
class CAPABILITY("mutex") ThreadMutex {
 public:
  ThreadMutex() = default;
  ThreadMutex(const ThreadMutex&) = delete;
  ThreadMutex& operator=(const ThreadMutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

  /// For std::condition_variable; the analysis does not follow it.
  std::mutex& Native() RETURN_CAPABILITY(this) { return mutex_; }

 private:
  std::mutex mutex_;
};

/// Holds a ThreadMutex for its scope. Unlock()/Lock() let a holder step out
/// of the lock, for instance to run a callback, and come back; the destructor
/// releases only what is held.
class SCOPED_CAPABILITY ThreadMutexLock {
 public:
  explicit ThreadMutexLock(ThreadMutex& mutex) ACQUIRE(mutex) : lock_(mutex.Native()) {}
  ~ThreadMutexLock() RELEASE() = default;
  ThreadMutexLock(const ThreadMutexLock&) = delete;
  ThreadMutexLock& operator=(const ThreadMutexLock&) = delete;

  void Unlock() RELEASE() { lock_.unlock(); }
  void Lock() ACQUIRE() { lock_.lock(); }

  /// For std::condition_variable::wait, which releases and retakes the lock.
  std::unique_lock<std::mutex>& Native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};
