#include "MetaStore/MetaStore/StageIteratorAdapter.h"

#include <utility>

#include "MetaStore/Common/BoxedKeyValue.h"

namespace Detail {

StageIteratorAdapterBase::StageIteratorAdapterBase(PlainTupleIterator* source,
                                                   std::unique_ptr<PlainTupleIterator> owner) noexcept
    : owner_(std::move(owner)), source_(source) {}

ConstBoxedKey StageIteratorAdapterBase::GetKey() const {
  if (!keyCache_) {
    keyCache_.emplace(BoxedIndex::App, source_->GetKey());
  }
  return *keyCache_;
}

ConstBoxedValue StageIteratorAdapterBase::GetValue() const {
  if (!valueCache_) {
    valueCache_.emplace(source_->GetValue());
  }
  return *valueCache_;
}

void StageIteratorAdapterBase::MoveFirst() {
  source_->MoveFirst();
  keyCache_.reset();
  valueCache_.reset();
}

void StageIteratorAdapterBase::MoveNext() {
  source_->MoveNext();
  keyCache_.reset();
  valueCache_.reset();
}

}  // namespace Detail

StageIterator* UnwrapStageIterator(PlainTupleIterator* iterator) {
  auto* wrapper = dynamic_cast<WrappedIteratorBase<StageIterator>*>(iterator);
  if (wrapper == nullptr) {
    return nullptr;
  }
  StageIterator* stage = wrapper->GetWrapped();
  while (stage != nullptr) {
    auto* inner = dynamic_cast<WrappedIteratorBase<StageIterator>*>(stage);
    if (inner == nullptr) {
      return stage;
    }
    stage = inner->GetWrapped();
  }
  return nullptr;
}
