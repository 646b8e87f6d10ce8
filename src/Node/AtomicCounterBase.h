// Named 64-bit counters shared by every node of a kelsum.
#pragma once

#include <cstdint>
#include <string>

/// An actor interface. The hub's service (through AtomicCounterProxy) serves
/// Exchange and Increment; local key-store counters serve all four.
class AtomicCounterBase {
 public:
  virtual ~AtomicCounterBase() = default;
  /// Stores `value` in the counter; returns the value the store answers.
  virtual int64_t Exchange(const std::string& name, int64_t value) = 0;
  /// Adds `amount` to the counter; returns the value the store answers.
  virtual int64_t Increment(const std::string& name, int64_t amount) = 0;
  /// Raises the counter to at least `minimum`.
  virtual int64_t ClampToMin(const std::string& name, int64_t minimum) = 0;
  /// How many node ids at the top of the id space stay reserved.
  virtual void SetNodeIdReservedCount(int64_t count) = 0;
};
