#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

#include "Common/Buffers/MemRange.h"
#include "Common/ThreadAnnotations.h"

/// Runs a callable when it goes out of scope, unless disarmed first. The one
/// scope guard of the tree: movable, so a function can hand an armed guard to
/// its caller, and the moved-from guard is disarmed. The callable runs at most
/// once; an exception from it is swallowed, since it runs while a scope ends
/// (possibly by unwinding). Not thread-safe: one owner at a time.
class ScopedAction {
 public:
  /// No callable, not armed.
  ScopedAction() noexcept = default;
  /// Armed when given a callable.
  explicit ScopedAction(std::function<void()> action) noexcept
      : action_(std::move(action)), armed_(static_cast<bool>(action_)) {}
  ~ScopedAction() { Run(); }

  ScopedAction(ScopedAction&& other) noexcept
      : action_(std::move(other.action_)), armed_(std::exchange(other.armed_, false)) {}
  /// Runs this guard's own callable first (when armed), then takes the other's.
  ScopedAction& operator=(ScopedAction&& other) noexcept {
    if (this != &other) {
      Run();
      action_ = std::move(other.action_);
      armed_ = std::exchange(other.armed_, false);
    }
    return *this;
  }
  ScopedAction(const ScopedAction&) = delete;
  ScopedAction& operator=(const ScopedAction&) = delete;

  /// The callable will not run; it is still destroyed with the guard.
  void Disarm() noexcept { armed_ = false; }
  bool IsArmed() const noexcept { return armed_; }

 private:
  void Run() noexcept {
    if (armed_) {
      armed_ = false;
      try {
        action_();
      } catch (...) {
      }
    }
  }

  std::function<void()> action_;
  bool armed_ = false;
};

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

/// The last `capacity` distinct texts, oldest first. Not thread-safe; an owner
/// that shares one guards it itself.
class RecentUniqueList {
 public:
  explicit RecentUniqueList(uint64_t capacity) : capacity_(capacity) {}

  bool Contains(const std::string& text) const;
  bool IsFull() const { return texts_.size() == capacity_; }
  /// Adds the text unless present (false); a full list drops its oldest text.
  bool Add(const std::string& text);

 private:
  std::vector<std::string> texts_;
  uint64_t capacity_;
};

/// An MD5 digest.
using Digest = std::array<uint8_t, 16>;

/// XORs the MD5 digest of the range into the accumulator, so the result over
/// a set of ranges does not depend on their order.
void XorDigestInto(MemRange range, Digest& accumulator);
/// FormatDigest of the MD5 digest of the range.
std::string DigestText(MemRange range);
/// 16 upper-case hexadecimal pairs joined by "-" (47 characters).
std::string FormatDigest(const Digest& digest);
/// Two hexadecimal digits per byte of [first, end), with the separator
/// between two bytes unless it is '\0'.
std::string FormatHexBytes(const uint8_t* first, const uint8_t* end, bool upper_case, char separator);

/// The host name, or "unknown" when the system cannot tell. Never throws.
std::string GetHostName();

/// Writes the exception's message text; a null text sets the stream's bad bit.
std::ostream& operator<<(std::ostream& stream, const std::exception& exception);
