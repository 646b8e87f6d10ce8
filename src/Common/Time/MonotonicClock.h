// A microsecond clock with a stored sync point, and the factory through which
// its owners pick the implementation.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

/// A monotonic microsecond clock that remembers one reading, its sync point.
class MonotonicClockBase {
 public:
  virtual ~MonotonicClockBase() = default;
  /// Microseconds of a monotonic clock.
  virtual int64_t Now() = 0;
  virtual int64_t GetSyncPoint() = 0;
  virtual void SetSyncPoint(int64_t syncPoint) = 0;
};

/// The steady clock in microseconds; the sync point starts at 0.
class MonotonicClock : public MonotonicClockBase {
 public:
  int64_t Now() override;
  int64_t GetSyncPoint() override { return syncPoint_; }
  void SetSyncPoint(int64_t syncPoint) override { syncPoint_ = syncPoint; }

 private:
  int64_t syncPoint_ = 0;
};

/// Makes the clock of the component named by the argument.
using MonotonicClockFactory = std::function<std::unique_ptr<MonotonicClockBase>(const std::string&)>;

/// The default factory: a new MonotonicClock whatever the name.
std::unique_ptr<MonotonicClockBase> CreateMonotonicClock(const std::string& name);
