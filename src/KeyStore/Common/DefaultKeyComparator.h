#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <typeinfo>

#include "Common/Buffers/MemRange.h"
#include "Common/Tuple/KeyComparator.h"

/// Plain byte order: the common prefix compared as unsigned bytes, the first
/// difference deciding; on a tie the shorter key orders first. Stores that
/// recognise this class compare inline with the same rule (CompareBytes).
class DefaultKeyComparator : public KeyComparator {
 public:
  int Compare(MemRange a, MemRange b) const override { return CompareBytes(a, b); }
  std::string GetName() const override;

  /// The order itself, for the fast paths: negative, 0 or positive.
  static int CompareBytes(MemRange a, MemRange b) noexcept {
    const uint64_t common = a.Size() < b.Size() ? a.Size() : b.Size();
    if (common != 0) {
      const int result = std::memcmp(a.Data(), b.Data(), common);
      if (result != 0) {
        return result;
      }
    }
    return a.Size() < b.Size() ? -1 : (a.Size() > b.Size() ? 1 : 0);
  }

  /// Whether `comparator` is exactly this order (not a subclass), so that
  /// CompareBytes may stand in for its virtual calls.
  static bool IsExactly(const KeyComparator& comparator) noexcept {
    return typeid(comparator) == typeid(DefaultKeyComparator);
  }
};
