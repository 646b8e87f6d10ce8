#include "MetaStore/Common/BoxedRange.h"

#include <ostream>
#include <utility>

#include "Common/Logging/LoggingSystem.h"
#include "Common/Tuple/Tuple.h"
#include "Common/Tuple/TupleElement.h"

namespace {

// An exact-size copy of the bytes, in the range's own buffer.
MutableBuffer CopyBytes(const ConstTuple& tuple) { return MutableBuffer(tuple.GetRange()); }

TupleRange MakeTupleRange(const ConstTuple& begin, const ConstTuple& end) {
  TupleRange range;
  range.start = CopyBytes(begin);
  range.end = CopyBytes(end);
  return range;
}

BoxedKey BoxMarker(uint8_t index, const TupleElement& marker) {
  return BoxedKey(index, ConcatCompact(ConstTuple(), marker));
}

BoxedKey ExtendBy(const ConstBoxedKey& key, const TupleElement& marker) {
  return BoxedKey(ConcatCompact(key.GetBoxedTuple(), marker));
}

}  // namespace

BoxedRange::BoxedRange(BoxedKey&& begin, BoxedKey&& end) : begin_(std::move(begin)), end_(std::move(end)) {
  WarnWhenInverted();
}

BoxedRange::BoxedRange(const ConstBoxedKey& begin, const ConstBoxedKey& end) : begin_(begin), end_(end) {
  WarnWhenInverted();
}

BoxedRange::BoxedRange(const ConstTuple& begin, const ConstTuple& end)
    : BoxedRange(BoxedKey(BoxedIndex::App, begin), BoxedKey(BoxedIndex::App, end)) {}

BoxedRange::BoxedRange(const TupleRange& plain)
    : BoxedRange(ConstTuple(plain.start.Data(), plain.start.Size()),
                 ConstTuple(plain.end.Data(), plain.end.Size())) {}

BoxedRange::BoxedRange(BoxedKey&& key) : begin_(key), end_(std::move(key)) {}

BoxedRange BoxedRange::WholeIndex(uint8_t index) {
  return BoxedRange(BoxMarker(index, TupleElement::Min()), BoxMarker(index, TupleElement::Max()));
}

BoxedRange BoxedRange::Prefix(const ConstBoxedKey& key) {
  return BoxedRange(ExtendBy(key, TupleElement::Min()), ExtendBy(key, TupleElement::Max()));
}

BoxedRange BoxedRange::FromKey(const ConstBoxedKey& key) { return BoxedRange(BoxedKey(key)); }

void BoxedRange::Assign(const BoxedRange& other) {
  begin_.Assign(other.begin_);
  end_.Assign(other.end_);
}

TupleRange BoxedRange::Unbox() const { return MakeTupleRange(begin_.Unbox(), end_.Unbox()); }

TupleRange BoxedRange::ToBoxedTupleRange() const {
  return MakeTupleRange(begin_.GetBoxedTuple(), end_.GetBoxedTuple());
}

std::string BoxedRange::ToString() const { return "{" + begin_.ToString() + ", " + end_.ToString() + "}"; }

void BoxedRange::WarnWhenInverted() const {
  LoggingSystem& root = LoggingSystem::Instance();
  if (root.IsEnabled(LogLevel::kWarning) && begin_ > end_) {
    ORVIK_LOG_WARNING(root, "Invalid range: " << ToString());
  }
}

std::ostream& operator<<(std::ostream& stream, const BoxedRange& range) { return stream << range.ToString(); }
