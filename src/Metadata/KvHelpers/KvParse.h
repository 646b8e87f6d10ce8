// What the record decoders share: records arrive from other clients through
// the hub, so every decoder checks that the bytes form a tuple before it walks
// them, and reads elements the way the tuple iterator does, so that a missing
// element reports the tuple it was looked for in.
#pragma once

#include <cstdint>
#include <string>

#include "Common/ExceptionWrapper.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Common/Exceptions.h"
#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/TupleElement.h"
#include "Common/Tuple/TupleElementIterator.h"

/// The message of every KeyValueParseException of the record helpers.
inline constexpr char kKeyValueParseMessage[] = "Error parsing expected key or value structure.";

/// Throws KeyValueParseException with the operation's label and the failed
/// condition's text as extra values unless the condition holds. A macro, so
/// that the exception names the operation's own throw site.
#define ORVIK_KV_PARSE_CHECK(condition, label, conditionText)                                 \
  do {                                                                                        \
    if (!(condition)) [[unlikely]] {                                                          \
      ORVIK_THROW(::KeyValueParseException(kKeyValueParseMessage), (label), (conditionText)); \
    }                                                                                         \
  } while (false)

/// Steps through a tuple's elements in order. Like the tuple iterator it
/// trusts the bytes: the tuple (or the one it is nested in) passed IsValid.
class KvElementReader {
 public:
  explicit KvElementReader(const ConstTuple& tuple) noexcept : iterator_(tuple) {}

  /// The current element, then steps on. Throws std::out_of_range
  /// "TupleElementIterator past last element on key: " and the tuple's text
  /// past the last element.
  TupleElement Next() {
    TupleElement element = iterator_.Get();
    iterator_.Next();
    return element;
  }
  /// Steps over the current element (nothing past the last one).
  void Skip() noexcept { iterator_.Next(); }
  bool HasMore() const noexcept { return iterator_.IsValid(); }

 private:
  TupleElementIterator iterator_;
};

/// The element at the index, with the iterator's error when it is missing.
TupleElement KvElementAt(const ConstTuple& tuple, uint64_t index);

/// The number held by a UInt8, UInt32 or UInt64 element, zero-extended; 0 for
/// an element of any other type (the decoders do not check element types).
uint64_t KvNumberOf(const TupleElement& element) noexcept;

/// A key's test of (2, id, kind, ...): at least three elements, element 0 is
/// 2 and element 2 the kind. False for bytes that are no tuple.
bool KvIsNodeKeyOfKind(const ConstTuple& key, uint8_t kind);

/// The key range of every key that begins with the prefix: the prefix closed
/// by "__min__" and by "__max__", compact.
MutableBufferPair KvPrefixRange(const ConstTuple& prefix);

/// The bytes of a String or MemRange element, exactly its length; empty for
/// an element of any other type.
std::string KvTextOf(const TupleElement& element);
