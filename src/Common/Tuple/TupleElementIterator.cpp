#include "Common/Tuple/TupleElementIterator.h"

#include <stdexcept>
#include <string>

#include "Common/ExceptionWrapper.h"

TupleElement TupleElementIterator::Get() const {
  if (!IsValid()) {
    ORVIK_THROW(
        std::out_of_range("TupleElementIterator past last element on key: " + ConstTuple(data_, size_).ToString()));
  }
  return TupleElement::Decode(TupleElementProto::At(position_));
}

void TupleElementIterator::Next() {
  if (!IsValid()) {
    return;
  }
  const uint64_t offset = Offset();
  const uint64_t step = TupleElement::EncodedSize(TupleElementProto::At(position_));
  position_ = (step == 0 || step >= size_ - offset) ? data_ + size_ : position_ + step;
}
