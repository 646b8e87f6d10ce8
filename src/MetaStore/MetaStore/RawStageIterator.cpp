#include "MetaStore/MetaStore/RawStageIterator.h"

#include <utility>

#include "Common/Tuple/ConstTuple.h"

RawStageIterator::RawStageIterator(std::unique_ptr<KeyStoreIterator> source) noexcept : source_(std::move(source)) {}

bool RawStageIterator::IsValid() { return source_->IsValid(); }

bool RawStageIterator::HasMore() { return source_->StatusFlag(); }

ConstBoxedKey RawStageIterator::GetKey() const { return ConstBoxedKey::ParseStored(ConstTuple(source_->Key())); }

ConstBoxedValue RawStageIterator::GetValue() const {
  return ConstBoxedValue::ParseStored(ConstTuple(source_->Value()));
}

void RawStageIterator::MoveFirst() {
  // The source arrives on its first key; seeking again only after a move
  // keeps a caller that starts with MoveFirst, as nearly every one does,
  // from paying for a second seek.
  if (!positioned_) {
    source_->Reset();
    positioned_ = true;
  }
}

void RawStageIterator::MoveNext() {
  positioned_ = false;
  source_->MoveNext();
}

RawStageReverseIterator::RawStageReverseIterator(std::unique_ptr<KeyStoreReverseIterator> source) noexcept
    : source_(std::move(source)) {}

bool RawStageReverseIterator::IsValid() { return source_->IsValid(); }

bool RawStageReverseIterator::HasMore() { return source_->StatusFlag(); }

ConstBoxedKey RawStageReverseIterator::GetKey() const {
  return ConstBoxedKey::ParseStored(ConstTuple(source_->Key()));
}

ConstBoxedValue RawStageReverseIterator::GetValue() const {
  return ConstBoxedValue::ParseStored(ConstTuple(source_->Value()));
}

void RawStageReverseIterator::MoveLast() { source_->Reset(); }

void RawStageReverseIterator::MovePrev() { source_->MoveNext(); }
