#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "Common/Buffers/MutableBuffer.h"
#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/TupleElement.h"

/// A tuple that owns its bytes in a MutableBuffer and can be built, appended
/// to and edited. Invariant: the view starts at the buffer's data and its size
/// is at most the buffer's size (the buffer may be larger, for instance after
/// the view was shortened).
///
/// The buffer grows to exactly the size needed, so building element by element
/// reallocates once per element; callers that know their elements sum their
/// sizes, Reserve once and Encode each at its offset. Any change (Append, Set,
/// ResizeElements, Reserve, assignment) may move the bytes: views and elements
/// taken from the tuple before it become invalid, so an element viewing this
/// tuple's own bytes must not be passed to a change of it. Owned and changed by
/// one holder at a time.
class Tuple : public ConstTuple {
 public:
  /// No buffer, no bytes, count 0.
  Tuple() noexcept;
  /// A copy of the view's bytes in a buffer of exactly their size.
  Tuple(const Tuple& other);
  explicit Tuple(const ConstTuple& view);
  /// The view's bytes followed by the element, in the fixed-size form or, when
  /// compact, the adaptive form. Sizing errors of the element pass through.
  Tuple(const ConstTuple& view, const TupleElement& element, bool compact = false);
  /// The first view's bytes, then the second's.
  Tuple(const ConstTuple& first, const ConstTuple& second);
  /// Takes over the other tuple's buffer; the other is left empty.
  Tuple(Tuple&& other) noexcept;
  ~Tuple() override = default;

  Tuple& operator=(const Tuple& other);
  Tuple& operator=(const ConstTuple& view);
  /// Takes over the other tuple's buffer (freeing this one's) and views it
  /// with the other's view size; the other is left empty (null, size 0).
  Tuple& operator=(Tuple&& other) noexcept;

  /// Adds the element at the end in the fixed-size or the adaptive form. A
  /// sizing error leaves the tuple unchanged.
  Tuple& Append(const TupleElement& element);
  Tuple& AppendCompact(const TupleElement& element);

  /// Replaces the element at the index (moving the following elements when
  /// its size changes), or lengthens the tuple with Empty elements to reach
  /// the index. Fixed-size or adaptive form for the new element.
  Tuple& Set(uint64_t index, const TupleElement& element);
  Tuple& SetCompact(uint64_t index, const TupleElement& element);

  /// Cuts the tuple after n elements, or lengthens it with Empty elements to
  /// n elements.
  void ResizeElements(uint64_t n);

  /// Makes the buffer at least `bytes` large (exactly that size when it
  /// grows), keeping its content and the view's size.
  void Reserve(uint64_t bytes);
  /// Views the first `bytes` bytes of the buffer; count unknown. Throws
  /// std::out_of_range "Tuple size exceeds its buffer" (bytes, buffer size)
  /// when the buffer is smaller.
  void SetSize(uint64_t bytes);
  /// Views the whole buffer; count unknown.
  void ViewWholeBuffer() noexcept;
  /// The owned storage, for callers that fill it directly (then SetSize or
  /// ViewWholeBuffer) or take it over.
  MutableBuffer& GetBuffer() noexcept { return buffer_; }
  const MutableBuffer& GetBuffer() const noexcept { return buffer_; }

 private:
  Tuple& SetElement(uint64_t index, const TupleElement& element, bool compact);
  // Appends `fillers` Empty elements and then the element (when given, of
  // the already computed encoded size), reserving the growth once.
  void AppendAfterFillers(uint64_t fillers, const TupleElement* element, uint64_t elementSize, bool compact);
  char* MutableData() noexcept { return buffer_.Data(); }

  // Owner only. The view (in ConstTuple) always starts at buffer_.Data().
  MutableBuffer buffer_;
};

/// The elements, fixed-size form, in a tuple of exactly their encoded size:
/// sized once and each element encoded in place, where appending element by
/// element would size and re-view the tuple once per element.
Tuple BuildTuple(std::initializer_list<TupleElement> elements);
/// The same into `tuple`, whose buffer is reused when it is large enough.
void BuildTupleInto(Tuple& tuple, std::initializer_list<TupleElement> elements);

/// A one-element tuple holding a String of exactly the text's bytes,
/// fixed-size form.
Tuple MakeTuple(const std::string& text);

/// The view followed by the element, fixed-size form.
Tuple operator+(const ConstTuple& view, const TupleElement& element);
/// The concatenation of two views.
Tuple operator+(const ConstTuple& first, const ConstTuple& second);
/// The view followed by the element, adaptive form.
Tuple ConcatCompact(const ConstTuple& view, const TupleElement& element);
