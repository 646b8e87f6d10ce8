// Feeds two outside tuples to the comparison and holds it to the plain
// element-wise walk: every element compared by TupleElementProto::Compare,
// nested tuples by the same walk. The first input byte says where the first
// tuple ends in the rest; both must pass ConstTuple::IsValid, in either id
// layout. The two orders must agree, both ways round and under either case
// rule, and where one refuses an element (AnySuffix), so must the other.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Common/Exceptions.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/TupleElement.h"

namespace {

void Check(bool condition) {
  if (!condition) {
    __builtin_trap();
  }
}

int SignOf(int value) { return (value > 0) - (value < 0); }

uint64_t NextElement(const char* data, uint64_t size, uint64_t offset) {
  const uint64_t step = TupleElement::EncodedSize(TupleElementProto::At(data + offset));
  return step == 0 || step >= size - offset ? size : offset + step;
}

bool IsNestedTuple(uint8_t tag) {
  return tag == static_cast<uint8_t>(TupleElementType::Tuple) ||
         tag == static_cast<uint8_t>(TupleElementType::Tuple8) ||
         tag == static_cast<uint8_t>(TupleElementType::Tuple32);
}

int ElementWise(const char* a, uint64_t sizeA, const char* b, uint64_t sizeB, bool caseSensitive) {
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
      result = ElementWise(payloadA.Data(), payloadA.Size(), payloadB.Data(), payloadB.Size(), caseSensitive);
    } else {
      result = SignOf(TupleElementProto::Compare(elementA, elementB, caseSensitive));
    }
    if (result != 0) {
      return result;
    }
    offsetA = NextElement(a, sizeA, offsetA);
    offsetB = NextElement(b, sizeB, offsetB);
  }
  return offsetB < sizeB ? -1 : 0;
}

// The sign of the comparison, or 2 when it refuses an element.
template <typename Compare>
int Outcome(const Compare& compare) {
  try {
    return SignOf(compare());
  } catch (const InvalidArgumentException&) {
    return 2;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const size_t split = data[0] % size;
  // Exact-size copies, so any read past either tuple is caught.
  const std::vector<char> first(data + 1, data + 1 + split);
  const std::vector<char> second(data + 1 + split, data + size);
  for (KeyStackVersion layout : {KeyStackUnknown, KeyStackV3}) {
    CurrentKeyStackVersion() = layout;
    const ConstTuple a(first.data(), first.size());
    const ConstTuple b(second.data(), second.size());
    if (!a.IsValid() || !b.IsValid()) {
      continue;
    }
    for (bool caseSensitive : {true, false}) {
      const int expected = Outcome([&] { return ElementWise(a.Data(), a.DataSize(), b.Data(), b.DataSize(), caseSensitive); });
      Check(Outcome([&] { return ConstTuple::Compare(a, b, caseSensitive); }) == expected);
      const int reversed = Outcome([&] { return ConstTuple::Compare(b, a, caseSensitive); });
      Check(expected == 2 ? reversed == 2 : reversed == -expected);
    }
  }
  return 0;
}
