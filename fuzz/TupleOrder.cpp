// Feeds two outside tuples to the comparison and holds it to the plain
// element-wise walk of the tests (tests/support/TupleOrderReference.h). The
// first input byte says where the first tuple ends in the rest; both must
// pass ConstTuple::IsValid, in either id layout. The two orders must agree, both ways round and under either case
// rule, and where one refuses an element (AnySuffix), so must the other.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Common/Exceptions.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/TupleElement.h"
#include "TupleOrderReference.h"
#include "FuzzCheck.h"

namespace {

int SignOf(int value) { return (value > 0) - (value < 0); }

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
      const int expected = Outcome([&] {
        return tuple_order_reference::ElementWiseOrder(a.Data(), a.DataSize(), b.Data(), b.DataSize(),
                                                       caseSensitive);
      });
      Check(Outcome([&] { return ConstTuple::Compare(a, b, caseSensitive); }) == expected);
      const int reversed = Outcome([&] { return ConstTuple::Compare(b, a, caseSensitive); });
      Check(expected == 2 ? reversed == 2 : reversed == -expected);
    }
  }
  return 0;
}
