// The tests' one manual clock: a time source whose steady and system readings
// move together, and only when the test (or a wait the test stands in for)
// moves them; and the delayed deliveries a component hands to the test,
// held until the test delivers them in the order they come due.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <utility>

#include "Common/ThreadAnnotations.h"
#include "Common/Time/TimeSource.h"

/// Safe on any thread. A delivery runs on the thread that delivers it,
/// without the clock's lock.
class ManualClock final : public TimeSource {
 public:
  /// Both clocks stand at `start`: the steady clock that far past its epoch,
  /// the system clock that far past `systemAtZero` (since the Unix epoch).
  explicit ManualClock(std::chrono::nanoseconds start = std::chrono::nanoseconds(0),
                       std::chrono::milliseconds systemAtZero = kSystemStart)
      : elapsed_(start), systemAtZero_(systemAtZero) {}

  /// Where the system clock stands by default when the manual clock reads
  /// zero: a fixed moment (2027-01-15 08:00 UTC), so that stamps are the
  /// same in every run.
  static constexpr std::chrono::milliseconds kSystemStart{1'800'000'000'000};

  SteadyTime SteadyNow() const override { return SteadyTime(Read()); }
  SystemTime SystemNow() const override {
    return SystemTime(std::chrono::duration_cast<SystemTime::duration>(systemAtZero_ + Read()));
  }

  /// How far the clock stands from its zero.
  std::chrono::nanoseconds Elapsed() const { return Read(); }
  int64_t ElapsedMs() const { return std::chrono::duration_cast<std::chrono::milliseconds>(Elapsed()).count(); }

  /// Moves the clock; held deliveries stay held until delivered.
  void Advance(std::chrono::nanoseconds by) {
    ThreadMutexLock lock(mutex_);
    elapsed_ += by;
  }
  void Set(std::chrono::nanoseconds elapsed) {
    ThreadMutexLock lock(mutex_);
    elapsed_ = elapsed;
  }
  /// Moves both clocks so that the system clock reads `ms` since the epoch.
  void SetSystemMs(uint64_t ms) { Set(std::chrono::milliseconds(ms) - systemAtZero_); }
  /// From now on every reading of either clock moves the clock on by `step`
  /// after it is taken, so that each reading tells when it was taken.
  void AdvanceOnEveryReading(std::chrono::nanoseconds step) {
    ThreadMutexLock lock(mutex_);
    stepPerReading_ = step;
  }

  /// A function of the clock's steady reading, for seams that take one.
  std::function<SteadyTime()> SteadyReader() const {
    return [this] { return SteadyNow(); };
  }

  /// Holds `deliver` until it is due, `delay` from now.
  void Hold(std::chrono::milliseconds delay, std::function<void()> deliver) {
    ThreadMutexLock lock(mutex_);
    held_.push_back(Held{elapsed_ + delay, std::move(deliver)});
  }
  /// When the earliest held delivery comes due (empty: none is held).
  std::optional<std::chrono::nanoseconds> NextDue() const {
    ThreadMutexLock lock(mutex_);
    std::optional<std::chrono::nanoseconds> next;
    for (const Held& held : held_) {
      if (!next || held.due < *next) {
        next = held.due;
      }
    }
    return next;
  }
  /// Moves the clock to the earliest due time (never back) and runs that
  /// delivery; false when none is held.
  bool DeliverNext() {
    std::function<void()> deliver;
    {
      ThreadMutexLock lock(mutex_);
      const auto earliest = EarliestLocked();
      if (earliest == held_.end()) {
        return false;
      }
      elapsed_ = std::max(elapsed_, earliest->due);
      deliver = std::move(earliest->deliver);
      held_.erase(earliest);
    }
    deliver();
    return true;
  }
  size_t HeldCount() const {
    ThreadMutexLock lock(mutex_);
    return held_.size();
  }
  /// Forgets every held delivery (their receiver is gone).
  void DropHeld() {
    ThreadMutexLock lock(mutex_);
    held_.clear();
  }

 private:
  struct Held {
    std::chrono::nanoseconds due;
    std::function<void()> deliver;
  };
  // The first of the earliest: deliveries due together go in the order held.
  std::list<Held>::iterator EarliestLocked() REQUIRES(mutex_) {
    auto earliest = held_.begin();
    for (auto it = held_.begin(); it != held_.end(); ++it) {
      if (it->due < earliest->due) {
        earliest = it;
      }
    }
    return earliest;
  }

  std::chrono::nanoseconds Read() const {
    ThreadMutexLock lock(mutex_);
    const std::chrono::nanoseconds reading = elapsed_;
    elapsed_ += stepPerReading_;
    return reading;
  }

  mutable ThreadMutex mutex_;
  mutable std::chrono::nanoseconds elapsed_ GUARDED_BY(mutex_);
  std::chrono::nanoseconds stepPerReading_ GUARDED_BY(mutex_){0};
  const std::chrono::milliseconds systemAtZero_;
  std::list<Held> held_ GUARDED_BY(mutex_);
};
