#pragma once

#include <string>

#include "Common/Buffers/MemRange.h"

/// The order of the keys of a key store. One comparator object is shared (by
/// shared pointer) by a store and all its batches and iterators, so
/// implementations hold no mutable state and may be called from any thread.
class KeyComparator {
 public:
  virtual ~KeyComparator() = default;

  /// Negative when a orders before b, 0 when they are equal, positive after.
  virtual int Compare(MemRange a, MemRange b) const = 0;

  /// The comparator's name.
  virtual std::string GetName() const = 0;
};
