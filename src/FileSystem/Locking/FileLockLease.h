// How long this node's file locks are still its own at the hub: the hub's
// collector takes back the locks of a node it has not heard from for its
// wait, so a lock is trusted only up to a margin after the last renewal the
// hub answered. The file-locking client moves the end as renewals come back
// and drops it when it lets its locks go, trusting it again only once the
// file-system actor has heard which handles lost their locks; that actor
// and the push gate read it before a write, a flush or a push under a lock,
// on the steady clock, which runs on while the process is stopped: a
// process that wakes past the end finds so at its first write.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <utility>

#include "Common/Time/TimeSource.h"

class FileLockLease {
 public:
  using Clock = std::chrono::steady_clock;

  explicit FileLockLease(TimeSourcePtr time) : time_(OrRealTime(std::move(time))) {}

  /// Whether the node's locks are still trusted now.
  bool Trusted() const {
    const int64_t end = end_.load(std::memory_order_acquire);
    return end != kNever && time_->SteadyNow().time_since_epoch().count() <= end;
  }
  void TrustUntil(Clock::time_point end) {
    end_.store(static_cast<int64_t>(end.time_since_epoch().count()), std::memory_order_release);
  }
  void Distrust() { end_.store(kNever, std::memory_order_release); }

 private:
  static constexpr int64_t kNever = INT64_MIN;

  TimeSourcePtr time_;
  std::atomic<int64_t> end_{kNever};
};
