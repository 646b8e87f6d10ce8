// The key comparators of tuple key stores: both read their keys as encoded
// tuples and order them by ConstTuple::Compare.
#pragma once

#include <string>

#include "Common/Buffers/MemRange.h"
#include "Common/Tuple/KeyComparator.h"

/// Keys are encoded tuples compared element by element, strings byte-wise
/// (case-sensitive); a tuple that is a prefix of another orders first. Throws
/// InvalidArgumentException "Invalid key element type" for a key holding a
/// tag above 18. Name: "TupleComparator".
class TupleComparator : public KeyComparator {
 public:
  int Compare(MemRange a, MemRange b) const override;
  std::string GetName() const override;
};

/// As TupleComparator, but strings compare without regard to letter case
/// (UTF-8, by lower-cased code point): keys that differ only in the case of a
/// string element are the same key. Name: "TupleIComparator".
class TupleIComparator : public KeyComparator {
 public:
  int Compare(MemRange a, MemRange b) const override;
  std::string GetName() const override;
};
