#pragma once

#include <atomic>
#include <cstdint>

#include "Common/ThreadAnnotations.h"

/// A one-byte lock for critical sections of a few instructions, embedded in
/// the object it protects. Neither fair nor recursive; a waiter spins without
/// yielding, so a holder must never block.
class CAPABILITY("mutex") SpinLock {
 public:
  SpinLock() = default;
  SpinLock(const SpinLock&) = delete;
  SpinLock& operator=(const SpinLock&) = delete;

  void Lock() noexcept ACQUIRE() {
    uint32_t spin = 2;
    while (state_.exchange(1, std::memory_order_acquire) != 0) {
      while (state_.load(std::memory_order_relaxed) != 0) {
        for (uint32_t i = 0; i < spin; ++i) {
          // Keeps the counted wait from being optimised away.
          asm volatile("" ::: "memory");
        }
      }
      if (spin < 64) {
        spin *= 2;
      }
    }
  }
  void Unlock() noexcept RELEASE() { state_.store(0, std::memory_order_release); }

  // The standard lockable hooks, so std::lock_guard and std::scoped_lock work
  // (the thread-safety analysis sees through SpinLockGuard only).
  void lock() noexcept ACQUIRE() { Lock(); }
  void unlock() noexcept RELEASE() { Unlock(); }

 private:
  std::atomic<uint8_t> state_{0};  // 0 free, 1 held
};
static_assert(sizeof(SpinLock) == 1);

/// Holds a SpinLock for its scope, visibly to the thread-safety analysis.
class SCOPED_CAPABILITY SpinLockGuard {
 public:
  explicit SpinLockGuard(SpinLock& lock) noexcept ACQUIRE(lock) : lock_(lock) { lock_.Lock(); }
  ~SpinLockGuard() RELEASE() { lock_.Unlock(); }
  SpinLockGuard(const SpinLockGuard&) = delete;
  SpinLockGuard& operator=(const SpinLockGuard&) = delete;

 private:
  SpinLock& lock_;
};
