#include "MetaStore/MetaStoreSynchronizer/SingleTransactionIterator.h"

#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/TupleElement.h"

Version GetTransactionTime(const ConstBoxedKey& indexKey) {
  if (indexKey.IsBad() || indexKey.IsInnerKeyEmpty()) {
    return Version();
  }
  return indexKey.Unbox().Get(0).GetVersion();
}

ConstBoxedKey GetIndexedKey(const ConstBoxedKey& indexKey) {
  if (indexKey.IsBad() || indexKey.IsInnerKeyEmpty() || indexKey.Unbox().Size() < 2) {
    return ConstBoxedKey::Parse(ConstTuple());
  }
  return ConstBoxedKey::Parse(ConstTuple(indexKey.Unbox().Get(1).GetMemRange()));
}

SingleTransactionIterator::SingleTransactionIterator(StageBidirectionalIterator* outer) : outer_(outer) {
  if (outer_->IsValid()) {
    transactionTime_ = ::GetTransactionTime(outer_->GetKey());
  }
}

bool SingleTransactionIterator::IsValid() {
  return outer_->IsValid() && ::GetTransactionTime(outer_->GetKey()) == transactionTime_;
}
