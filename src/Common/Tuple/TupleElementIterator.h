#pragma once

#include <cstdint>

#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/TupleElement.h"

/// A cursor over the elements of a tuple, standing on the first element when
/// made. It views the tuple's bytes, which must outlive it; like every walk it
/// reads only inside them but trusts them otherwise (check tuples from outside
/// with ConstTuple::IsValid).
class TupleElementIterator {
 public:
  explicit TupleElementIterator(const ConstTuple& tuple) noexcept
      : data_(tuple.Data()), size_(tuple.DataSize()), position_(tuple.Data()) {}

  /// Whether the iterator stands on an element.
  bool IsValid() const noexcept { return Offset() < size_; }

  /// The element at the current position, viewing the tuple's bytes. Throws
  /// std::out_of_range "TupleElementIterator past last element on key: "
  /// followed by the tuple's text when past the last element, and
  /// ConstTuple::Get's InvalidArgumentException when the element runs past
  /// the end.
  TupleElement Get() const;

  /// Steps to the next element (to the end after an element of encoded size
  /// 0). Does nothing past the last element.
  void Next();

 private:
  uint64_t Offset() const noexcept { return static_cast<uint64_t>(position_ - data_); }

  const char* data_;
  uint64_t size_;
  const char* position_;
};
