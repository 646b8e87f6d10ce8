// Helpers of the tuple tests: byte strings written as hex and encoded
// elements.
#pragma once

#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "Common/ExceptionWrapper.h"
#include "ThrownBy.h"
#include "WireBytes.h"
#include "unit/Common/VersionTestSupport.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/Tuple.h"
#include "Common/Tuple/TupleElement.h"

namespace TupleTest {

/// Bytes from hex digits; blanks are ignored: Bytes("01 02 00") is 3 bytes.
inline std::string Bytes(const std::string& hex) { return FromHex(hex); }

using ::Hex;

inline std::string BytesOf(const ConstTuple& tuple) {
  return tuple.DataSize() == 0 ? std::string() : std::string(tuple.Data(), tuple.DataSize());
}

/// The element written in the fixed-size or the adaptive form, sized first
/// as every caller does.
inline std::string EncodeFixed(const TupleElement& element) {
  std::string bytes(element.GetSerializedSize(), '\xEE');
  element.Encode(TupleElementProto::At(bytes.data()));
  return bytes;
}

inline std::string EncodeCompact(const TupleElement& element) {
  std::string bytes(element.GetCompactSerializedSize(), '\xEE');
  element.EncodeCompact(TupleElementProto::At(bytes.data()));
  return bytes;
}

/// A tuple of the elements appended in order (fixed-size or adaptive form).
inline Tuple MakeTupleOf(const std::vector<TupleElement>& elements, bool compact = false) {
  Tuple tuple;
  for (const TupleElement& element : elements) {
    if (compact) {
      tuple.AppendCompact(element);
    } else {
      tuple.Append(element);
    }
  }
  return tuple;
}

}  // namespace TupleTest
