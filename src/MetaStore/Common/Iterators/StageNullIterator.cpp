#include "MetaStore/Common/Iterators/StageNullIterator.h"

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

namespace {
[[noreturn]] void ThrowNotValid() {
  ORVIK_THROW(InvalidStateException("The current state is not valid for this operation."));
}
}  // namespace

std::unique_ptr<StageIterator> StageNullIterator::CreateForward() { return std::make_unique<StageNullIterator>(); }

std::unique_ptr<StageReverseIterator> StageNullIterator::CreateReverse() {
  return std::make_unique<StageNullIterator>();
}

std::unique_ptr<StageBidirectionalIterator> StageNullIterator::CreateBidirectional() {
  return std::make_unique<StageNullIterator>();
}

ConstBoxedKey StageNullIterator::GetKey() const { ThrowNotValid(); }

ConstBoxedValue StageNullIterator::GetValue() const { ThrowNotValid(); }
