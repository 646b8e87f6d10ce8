#include "Common/Tuple/TupleElementIterator.h"

#include <stdexcept>
#include <string>
#include <string_view>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Tuple/Internal/TupleTagLayout.h"
#include "Common/Utils/TextUtils.h"

TupleElement TupleElementIterator::Get() const {
  if (!IsValid()) {
    ORVIK_THROW(
        std::out_of_range("TupleElementIterator past last element on key: " + ConstTuple(data_, size_).ToString()));
  }
  if (CommonInternal::EncodedSizeWithin(reinterpret_cast<const uint8_t*>(position_), size_ - Offset()) ==
      CommonInternal::kDoesNotFit) {
    ORVIK_THROW(InvalidArgumentException("Malformed tuple: an element runs past its end"), "offset:", Offset(),
                "hexRepr:", ToHexUpper(std::string_view(data_, size_)));
  }
  return TupleElement::Decode(TupleElementProto::At(position_));
}

void TupleElementIterator::Next() {
  if (!IsValid()) {
    return;
  }
  const uint64_t offset = Offset();
  // A step that does not fit ends the walk, as every walk over the bytes does.
  const uint64_t step =
      CommonInternal::EncodedSizeWithin(reinterpret_cast<const uint8_t*>(position_), size_ - offset);
  position_ = (step == 0 || step >= size_ - offset) ? data_ + size_ : position_ + step;
}
