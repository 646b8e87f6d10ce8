#include "MetaStore/Common/RangeDeletion.h"

#include <string>

#include "Common/Exceptions.h"
#include "Common/Tuple/Tuple.h"
#include "Common/Tuple/TupleElement.h"

namespace RangeDeletion {

namespace {

const char kTag[] = "RangeDeletion";

}  // namespace

BoxedKey MakeKey(const BoxedRange& range) {
  Tuple plain;
  plain.Append(TupleElement(std::string(kTag)));
  plain.Append(TupleElement(range.GetBegin().Unbox().GetRange()));
  plain.Append(TupleElement(range.GetEnd().Unbox().GetRange()));
  return BoxedKey(BoxedIndex::App, plain);
}

std::optional<BoxedRange> RangeOf(const ConstBoxedKey& key) {
  if (key.IsBad() || key.GetIndexId() != BoxedIndex::App) {
    return std::nullopt;
  }
  const ConstTuple& plain = key.Unbox();
  // Every other application key leaves at its first element.
  if (plain.DataSize() == 0) {
    return std::nullopt;
  }
  const TupleElement tag = plain.Get(0);
  if (tag.GetType() != TupleElementType::String || tag.TextAsString() != kTag || plain.Size() != 3) {
    return std::nullopt;
  }
  const TupleElement begin = plain.Get(1);
  const TupleElement end = plain.Get(2);
  if (begin.GetType() != TupleElementType::MemRange || end.GetType() != TupleElementType::MemRange) {
    return std::nullopt;
  }
  const ConstTuple first(begin.GetMemRange());
  const ConstTuple last(end.GetMemRange());
  if (!first.IsValid() || !last.IsValid()) {
    return std::nullopt;
  }
  // Keys that cannot be ordered (an `__any_suffix__` element, an element of
  // no known type) bound no range. Each bound is compared with itself, which
  // reads every element of it, and then with the other.
  try {
    BoxedRange range(first, last);
    static_cast<void>(range.GetBegin() == range.GetBegin());
    static_cast<void>(range.GetEnd() == range.GetEnd());
    static_cast<void>(range.GetEnd() < range.GetBegin());
    return range;
  } catch (const InvalidArgumentException&) {
    return std::nullopt;
  }
}

}  // namespace RangeDeletion
