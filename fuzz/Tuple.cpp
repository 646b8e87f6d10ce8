// Feeds outside bytes to tuple validation, in both id layouts (the Version
// element is 8 or 12 bytes). Whatever ConstTuple::IsValid accepts is then
// walked every way the system walks tuples: counting, element access and
// reads, sub-tuples, iteration, the text form, comparison with itself and
// rebuilding in both forms. None of it may read outside the input; the only
// exception allowed is the comparison's refusal of an AnySuffix element.
// What IsValid refuses, as a damaged store hands it over, is walked too by
// index, iteration and the text form, which must refuse an element that runs
// past its tuple with InvalidArgumentException and read nothing outside it,
// and compared, which must read nothing outside it either.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Common/Buffers/MemRange.h"
#include "Common/Exceptions.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/Tuple.h"
#include "Common/Tuple/TupleComparator.h"
#include "Common/Tuple/TupleElement.h"
#include "Common/Tuple/TupleElementIterator.h"
#include "FuzzCheck.h"

namespace {

// Reads every value an element offers; nested tuples are walked in turn (a
// valid tuple nests at most 400 deep).
void ReadElement(const TupleElement& element);

void WalkTuple(const ConstTuple& tuple) {
  const uint64_t count = tuple.Size();
  uint64_t iterated = 0;
  for (TupleElementIterator it(tuple); it.IsValid(); it.Next()) {
    const TupleElement element = it.Get();
    Check(element.GetType() == tuple.Get(iterated).GetType());
    ReadElement(element);
    ++iterated;
  }
  Check(iterated == count);
  Check(tuple.SubTuple(0).DataSize() == tuple.DataSize());
  Check(tuple.SubTuple(count).DataSize() == 0);
  if (count > 0) {
    Check(tuple.SubTuple(count / 2, count - count / 2).Size() == count - count / 2);
  }
  const std::string text = tuple.ToString();
  Check(text.front() == '(' && text.back() == ')');
}

void ReadElement(const TupleElement& element) {
  Check(element.GetType() != TupleElementType::Invalid);
  element.ToString();
  switch (element.GetType()) {
    case TupleElementType::UInt8:
    case TupleElementType::UInt32:
    case TupleElementType::UInt64:
      element.ScalarAsUint64();
      break;
    case TupleElementType::String:
    case TupleElementType::MemRange:
      element.TextAsString();
      break;
    case TupleElementType::Tuple:
      WalkTuple(ConstTuple(element));
      break;
    default:
      break;
  }
}

// Comparison with itself is 0; a rebuilt copy of the elements in either form
// is valid and compares equal. Any of it may refuse an AnySuffix element.
void CompareAndRebuild(const ConstTuple& tuple) {
  for (bool caseSensitive : {true, false}) {
    try {
      Check(ConstTuple::Compare(tuple, tuple, caseSensitive) == 0);
    } catch (const InvalidArgumentException&) {
    }
  }
  Tuple compact;
  for (TupleElementIterator it(tuple); it.IsValid(); it.Next()) {
    compact.AppendCompact(it.Get());
  }
  Check(compact.IsValid() && compact.Size() == tuple.Size());
  try {
    Check(TupleIComparator().Compare(compact.GetRange(), tuple.GetRange()) == 0);
  } catch (const InvalidArgumentException&) {
  }
  // The fixed-size form cuts or refuses elements above 65535 bytes, which
  // only a larger tuple can hold.
  if (tuple.DataSize() > 0xFFFF) {
    return;
  }
  Tuple fixed;
  for (TupleElementIterator it(tuple); it.IsValid(); it.Next()) {
    fixed.Append(it.Get());
  }
  Check(fixed.IsValid() && fixed.Size() == tuple.Size());
  try {
    Check(TupleComparator().Compare(fixed.GetRange(), tuple.GetRange()) == 0);
  } catch (const InvalidArgumentException&) {
  }
}

// Nested tuples of a damaged one are walked to this depth.
constexpr int kMaxUncheckedDepth = 16;

void WalkUnchecked(const ConstTuple& tuple, int depth) {
  const uint64_t count = tuple.Size();
  for (uint64_t index = 0; index < count; ++index) {
    TupleElement element;
    try {
      element = tuple.Get(index);
    } catch (const InvalidArgumentException&) {
      // Only the element that ends the walk may run past the end.
      Check(index + 1 == count);
      continue;
    }
    if (element.GetType() == TupleElementType::Tuple) {
      // Its own elements may run past it.
      try {
        element.ToString();
      } catch (const InvalidArgumentException&) {
      }
      if (depth < kMaxUncheckedDepth) {
        WalkUnchecked(ConstTuple(element), depth + 1);
      }
      continue;
    }
    element.ToString();
    if (element.GetType() == TupleElementType::String) {
      element.TextAsString();
    }
  }
  uint64_t iterated = 0;
  for (TupleElementIterator it(tuple); it.IsValid(); it.Next()) {
    try {
      it.Get();
    } catch (const InvalidArgumentException&) {
      Check(iterated + 1 == count);
    }
    ++iterated;
  }
  Check(iterated == count);
  Check(tuple.SubTuple(count).DataSize() == 0);
  try {
    const std::string text = tuple.ToString();
    Check(text.front() == '(' && text.back() == ')');
  } catch (const InvalidArgumentException&) {
  }
}

// The comparison of a refused tuple, as the stores compare a damaged key:
// with itself, and with its own first half, each in an exact-size copy.
// Only the refusal of an element kind the order does not know may throw.
void CompareUnchecked(const std::vector<char>& bytes) {
  const std::vector<char> half(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2));
  const MemRange whole(bytes.data(), bytes.size());
  const MemRange front(half.data(), half.size());
  for (bool caseSensitive : {true, false}) {
    try {
      Check(ConstTuple::Compare(whole, whole, caseSensitive) == 0);
    } catch (const InvalidArgumentException&) {
    }
    try {
      static_cast<void>(ConstTuple::Compare(whole, front, caseSensitive));
      static_cast<void>(ConstTuple::Compare(front, whole, caseSensitive));
    } catch (const InvalidArgumentException&) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so any read past the input is caught.
  const std::vector<char> bytes(data, data + size);
  for (KeyStackVersion layout : {KeyStackUnknown, KeyStackV3}) {
    CurrentKeyStackVersion() = layout;
    const ConstTuple tuple(bytes.data(), bytes.size());
    if (!tuple.IsValid()) {
      WalkUnchecked(tuple, 0);
      CompareUnchecked(bytes);
      continue;
    }
    WalkTuple(tuple);
    CompareAndRebuild(tuple);
  }
  return 0;
}
