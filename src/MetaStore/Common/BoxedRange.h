// Ranges of boxed keys: the unit in which stages are asked for data, views
// and cache ranges are registered and update sets mark the span they cover.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "Common/Tuple/ConstTuple.h"
#include "KeyStore/Common/TupleRange.h"
#include "MetaStore/Common/ConstBoxedKey.h"

/// An inclusive range of boxed keys: begin <= k <= end in the boxed key
/// order. A range whose begin orders after its end is kept as given (a
/// warning "Invalid range: " and its text goes to the root logger) and holds
/// no key. Owns both keys; copies are deep. Not synchronised.
class BoxedRange {
 public:
  BoxedRange() = default;
  BoxedRange(BoxedKey&& begin, BoxedKey&& end);
  BoxedRange(const ConstBoxedKey& begin, const ConstBoxedKey& end);
  /// Boxes both plain keys into index 1 ("App").
  BoxedRange(const ConstTuple& begin, const ConstTuple& end);
  explicit BoxedRange(const TupleRange& plain);
  /// The single-key range: begin a copy of the key, end the key itself.
  explicit BoxedRange(BoxedKey&& key);

  /// Every key of the index that has an inner key: (index, `__min__`) to
  /// (index, `__max__`).
  static BoxedRange WholeIndex(uint8_t index);
  /// Every key that extends the key by at least one element, inside its
  /// index: the boxed key followed by `__min__`, then by `__max__`. Throws
  /// BadValueException for a bad key.
  static BoxedRange Prefix(const ConstBoxedKey& key);
  /// The single-key range of a copy of the key.
  static BoxedRange FromKey(const ConstBoxedKey& key);

  const BoxedKey& GetBegin() const noexcept { return begin_; }
  const BoxedKey& GetEnd() const noexcept { return end_; }

  bool operator==(const BoxedRange& other) const { return begin_ == other.begin_ && end_ == other.end_; }
  bool operator!=(const BoxedRange& other) const { return !(*this == other); }
  bool IsSingleKey() const { return begin_ == end_; }
  /// Whether the key lies inside the range (both ends inclusive).
  bool Contains(const ConstBoxedKey& key) const { return begin_ <= key && key <= end_; }

  /// Copies both keys of the other range.
  void Assign(const BoxedRange& other);

  /// The plain range of the two inner keys, each copied into its own buffer.
  /// Throws BadValueException for a bad end.
  TupleRange Unbox() const;
  /// The plain range of the two whole boxed tuples, copied: the form in which
  /// the key store is asked. Throws BadValueException for a bad end.
  TupleRange ToBoxedTupleRange() const;

  /// "{" begin's text ", " end's text "}". Never throws.
  std::string ToString() const;

 private:
  void WarnWhenInverted() const;

  BoxedKey begin_;
  BoxedKey end_;
};

std::ostream& operator<<(std::ostream& stream, const BoxedRange& range);
