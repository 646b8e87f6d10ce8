// Named 64-bit counters shared by the nodes of a kelsum (node indices are
// assigned from the one named "NodeIndex").
#pragma once

#include <cstdint>
#include <string>

/// An actor interface. The hub's counters (through AtomicCounterProxy) serve
/// Exchange and Increment and pass the hub's answer through; the key store's
/// local counters serve all four with the answers given below.
class AtomicCounterBase {
 public:
  virtual ~AtomicCounterBase() = default;
  /// Sets the counter; returns the value before.
  virtual int64_t Exchange(const std::string& name, int64_t value) = 0;
  /// Adds delta; returns the value before, or -1 when refused.
  virtual int64_t Increment(const std::string& name, int64_t delta) = 0;
  /// Raises the counter to at least lowerBound; returns the value before, or
  /// -1 when refused.
  virtual int64_t ClampToMin(const std::string& name, int64_t lowerBound) = 0;
  /// How many node ids below the largest stay unassigned.
  virtual void SetNodeIdReservedCount(int64_t count) = 0;
};
