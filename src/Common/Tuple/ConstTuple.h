// Tuples: the keys and values of every key-value store. A tuple is a byte
// string holding encoded elements (see TupleElement.h) one after the other,
// with no header, no element count and no padding.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "Common/Buffers/MemRange.h"
#include "Common/Tuple/TupleElement.h"

class BufferBase;

/// A read-only view of encoded tuple bytes that it does not own: the bytes
/// must outlive the view and must not change while it is used.
///
/// Walking: every operation that goes over the elements starts at the first
/// byte and steps by the encoded size of the element at hand; an element of
/// encoded size 0 (a tag that is not an element) ends the walk, and so does
/// an element that runs past the end. No walk reads outside the bytes, but
/// they are not otherwise checked, so a tuple received from outside must pass
/// IsValid before it is walked.
///
/// Not synchronised. Reading one view from several threads is safe except
/// for the first Size(), which caches the count in the view.
class ConstTuple {
 public:
  /// The empty tuple: no bytes, no elements.
  ConstTuple() noexcept = default;
  ConstTuple(const char* data, uint64_t size) noexcept : data_(data), size_(size) {}
  explicit ConstTuple(const MemRange& range) noexcept : data_(range.Data()), size_(range.Size()) {}
  /// Views the string's bytes.
  explicit ConstTuple(const std::string& bytes) noexcept : data_(bytes.data()), size_(bytes.size()) {}
  /// Views the buffer's range.
  explicit ConstTuple(const BufferBase& buffer);
  /// Views the nested tuple of a Tuple element; an element of another type
  /// gives the empty tuple.
  explicit ConstTuple(const TupleElement& element) noexcept;

  ConstTuple(const ConstTuple&) noexcept = default;
  ConstTuple& operator=(const ConstTuple&) noexcept = default;
  virtual ~ConstTuple() = default;

  /// The encoded bytes.
  const char* Data() const noexcept { return data_; }
  uint64_t DataSize() const noexcept { return size_; }
  MemRange GetRange() const noexcept { return MemRange(data_, size_); }

  /// The number of elements, counted on first use and cached in the view. An
  /// element of encoded size 0 counts and ends the count.
  uint64_t Size() const;

  /// The element at a zero-based index, viewing this tuple's bytes. Throws
  /// std::out_of_range "elementIndex too big" (extras: the index,
  /// "elementCount:", the count, "hexRepr:", the bytes in upper-case hex).
  /// Throws InvalidArgumentException "Malformed tuple: an element runs past
  /// its end" (extras: "offset:", the element's offset, "hexRepr:", the
  /// bytes) when that element does not fit.
  TupleElement Get(uint64_t index) const;

  /// A view of the elements from pos to the end (pos equal to the count gives
  /// an empty view at the end). Throws std::out_of_range "ConstTuple::Subtuple
  /// 'pos' param out of range" (pos, count) when the count is below pos.
  ConstTuple SubTuple(uint64_t pos) const;
  /// A view of the n elements from pos. Throws std::out_of_range
  /// "ConstTuple::Subtuple param out of range" (pos, n, count) when the count
  /// is below pos + n.
  ConstTuple SubTuple(uint64_t pos, uint64_t n) const;

  /// The tuple order, lexicographic over the elements
  /// (TupleElementProto::Compare with the same flag); a proper prefix orders
  /// first. Negative, 0 or positive. Throws InvalidArgumentException "Invalid
  /// key element type" for an element tag above 18.
  static int Compare(const ConstTuple& a, const ConstTuple& b, bool caseSensitive) {
    return Compare(a.GetRange(), b.GetRange(), caseSensitive);
  }
  /// The same order of two tuples' encoded bytes, for the comparators that
  /// hold no view (the stores' key orders).
  static int Compare(MemRange a, MemRange b, bool caseSensitive);

  /// Whether the bytes form a well-formed tuple: every element (nested ones
  /// included) has a known tag, fits its range, has a consistent length and
  /// a NUL after its string content, and there are at most 400 elements in
  /// all. Reads only inside the tuple and never throws.
  bool IsValid() const noexcept;
  /// The same checks without the limit on the number of elements (nesting
  /// is still limited to 400 levels): for a value that may hold any number
  /// of elements, such as a long list.
  bool IsWellFormed() const noexcept;

  /// "(" then the text of each element separated by ", " then ")"; an
  /// Invalid element is printed ("__invalid__") and ends the list. Throws
  /// Get's InvalidArgumentException for an element, nested ones included,
  /// that runs past its tuple.
  std::string ToString() const;

 protected:
  static constexpr int64_t kCountUnknown = -1;

  // Tuple points its view at its own buffer.
  void SetView(const char* data, uint64_t size, int64_t count) noexcept {
    data_ = data;
    size_ = size;
    count_ = count;
  }
  // After its buffer moved: the same bytes and count at a new address.
  void RebaseView(const char* data) noexcept { data_ = data; }

 private:
  const char* data_ = nullptr;
  uint64_t size_ = 0;
  // Element count once computed; a cache filled by Size(), hence mutable.
  mutable int64_t count_ = kCountUnknown;
};

/// Writes ConstTuple::ToString (also for a Tuple).
std::ostream& operator<<(std::ostream& stream, const ConstTuple& tuple);
