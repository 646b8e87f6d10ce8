// The tuple order as the plain element-wise walk: every element compared by
// TupleElementProto::Compare, nested tuples by the same walk, and texts
// ignoring case by Poco::UTF8::icompare itself, the order the stores' fast
// comparison of such texts must keep. The comparison of ConstTuple skips and
// decides much of this from the raw bytes; the tests and the fuzz targets
// hold it to this reference.
#pragma once

#include <cstdint>
#include <string>

#include <Poco/UTF8String.h>

#include "Common/Buffers/MemRange.h"
#include "Common/Tuple/TupleElement.h"

namespace tuple_order_reference {

inline uint64_t NextElement(const char* data, uint64_t size, uint64_t offset) {
  const uint64_t step = TupleElement::EncodedSize(TupleElementProto::At(data + offset));
  return step == 0 || step >= size - offset ? size : offset + step;
}

inline bool IsText(uint8_t tag) {
  return tag == static_cast<uint8_t>(TupleElementType::String) ||
         tag == static_cast<uint8_t>(TupleElementType::String8) ||
         tag == static_cast<uint8_t>(TupleElementType::String32);
}

inline bool IsNestedTuple(uint8_t tag) {
  return tag == static_cast<uint8_t>(TupleElementType::Tuple) ||
         tag == static_cast<uint8_t>(TupleElementType::Tuple8) ||
         tag == static_cast<uint8_t>(TupleElementType::Tuple32);
}

/// -1, 0 or 1; throws what TupleElementProto::Compare throws.
inline int ElementWiseOrder(const char* a, uint64_t sizeA, const char* b, uint64_t sizeB, bool caseSensitive) {
  uint64_t offsetA = 0;
  uint64_t offsetB = 0;
  while (offsetA < sizeA) {
    if (offsetB >= sizeB) {
      return 1;
    }
    const TupleElementProto* elementA = TupleElementProto::At(a + offsetA);
    const TupleElementProto* elementB = TupleElementProto::At(b + offsetB);
    int result;
    if (IsNestedTuple(elementA->Tag()) && IsNestedTuple(elementB->Tag())) {
      const MemRange payloadA = elementA->GetPayload();
      const MemRange payloadB = elementB->GetPayload();
      result = ElementWiseOrder(payloadA.Data(), payloadA.Size(), payloadB.Data(), payloadB.Size(), caseSensitive);
    } else if (!caseSensitive && IsText(elementA->Tag()) && IsText(elementB->Tag())) {
      // Each text up to its first NUL.
      const int order = Poco::UTF8::icompare(std::string(elementA->GetPayload().Data()),
                                             std::string(elementB->GetPayload().Data()));
      result = (order > 0) - (order < 0);
    } else {
      const int order = TupleElementProto::Compare(elementA, elementB, caseSensitive);
      result = (order > 0) - (order < 0);
    }
    if (result != 0) {
      return result;
    }
    offsetA = NextElement(a, sizeA, offsetA);
    offsetB = NextElement(b, sizeB, offsetB);
  }
  return offsetB < sizeB ? -1 : 0;
}

}  // namespace tuple_order_reference
