// The callback slot that connections, hosts, the host manager and the
// listener report their events through.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "Common/ThreadAnnotations.h"
#include "Common/Utils/SpinLock.h"

/// One callback of an event source: a one-byte spin lock and a shared pointer
/// to the function. Installing replaces the pointer under the lock; calling
/// copies the pointer under the lock and calls the copy outside it, so the
/// callback may be replaced (even by itself) while it runs, and a running
/// call keeps its function alive. Any thread.
template <typename Signature>
class CallbackSlot {
 public:
  using Function = std::function<Signature>;
  using Pointer = std::shared_ptr<Function>;

  CallbackSlot() = default;
  CallbackSlot(const CallbackSlot&) = delete;
  CallbackSlot& operator=(const CallbackSlot&) = delete;
  /// Takes the other slot's callback (records of callbacks are built and
  /// then handed over).
  CallbackSlot(CallbackSlot&& other) noexcept : function_(other.Take()) {}

  /// Replaces the callback; the replaced one is released outside the lock.
  void Set(Pointer function) {
    {
      SpinLockGuard guard(lock_);
      function_.swap(function);
    }
  }
  void Set(Function function) { Set(std::make_shared<Function>(std::move(function))); }

  /// Moves the pointer out, leaving the slot empty.
  Pointer Take() noexcept {
    SpinLockGuard guard(lock_);
    return std::move(function_);
  }

  /// A copy of the pointer.
  Pointer Get() const {
    SpinLockGuard guard(lock_);
    return function_;
  }

  /// Calls the callback when the slot holds a non-empty function; does
  /// nothing otherwise. What the callback throws passes on.
  template <typename... Args>
  void Call(Args&&... args) const {
    const Pointer function = Get();
    if (function && *function) {
      (*function)(std::forward<Args>(args)...);
    }
  }

 private:
  mutable SpinLock lock_;
  Pointer function_ GUARDED_BY(lock_);
};
