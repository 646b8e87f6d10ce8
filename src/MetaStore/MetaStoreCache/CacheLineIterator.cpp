#include "MetaStore/MetaStoreCache/CacheLineIterator.h"

#include <utility>

#include "Common/Tuple/Tuple.h"
#include "MetaStore/Common/BoxedKeyValue.h"
#include "MetaStore/Common/BoxedRange.h"
#include "MetaStore/Common/Iterators/StagePersistentIterator.h"
#include "MetaStore/Common/StageRecords.h"
#include "MetaStore/MetaStoreCache/CacheIndexKeys.h"

namespace {

// Bit 0 of the query options: local data only, never a fetch.
constexpr uint64_t kLocalDataOnly = 1;

}  // namespace

CacheLineIterator::CacheLineIterator(StageAccessor* lowerAccessor, bool floating, const BoxedKey& start,
                                     uint64_t upTo, uint32_t batchSize)
    : lowerAccessor_(lowerAccessor),
      floating_(floating),
      upTo_(upTo),
      batchSize_(batchSize == 0 ? 1 : batchSize),
      startKey_(MakeStartKey(start)) {
  MoveFirst();
}

CacheLineIterator::~CacheLineIterator() = default;

uint8_t CacheLineIterator::GetIndex() const noexcept {
  return floating_ ? BoxedIndex::Floating : BoxedIndex::SoftPin;
}

BoxedKey CacheLineIterator::MakeStartKey(const BoxedKey& start) const {
  if (!start.IsBad() && start.HasInnerKey()) {
    return start;
  }
  Tuple inner;
  inner.Append(TupleElement::Min());
  return BoxedKey(GetIndex(), inner);
}

BoxedKey CacheLineIterator::MakeEndKey() const {
  // After every entry of cache time upTo_ and before every later one.
  Tuple inner;
  inner.Append(TupleElement(upTo_));
  inner.Append(TupleElement::Max());
  return BoxedKey(GetIndex(), inner);
}

bool CacheLineIterator::IsValid() { return batch_ != nullptr && batch_->IsValid(); }

ConstBoxedKey CacheLineIterator::GetKey() const { return batch_->GetKey(); }

ConstBoxedValue CacheLineIterator::GetValue() const { return batch_->GetValue(); }

uint32_t CacheLineIterator::GetTag() { return batch_ != nullptr ? batch_->GetTag() : kNoIteratorTag; }

void CacheLineIterator::MoveFirst() {
  hasMore_ = true;
  nextKey_ = startKey_;
  FetchNextBatch();
  batch_->MoveFirst();
}

void CacheLineIterator::MoveNext() {
  if (batch_ == nullptr) {
    return;
  }
  batch_->MoveNext();
  if (!batch_->IsValid() && hasMore_) {
    FetchNextBatch();
  }
}

void CacheLineIterator::FetchNextBatch() {
  StageQuery query(BoxedRange(BoxedKey(nextKey_), MakeEndKey()), kNoSnapshotId, UINT64_MAX, UINT64_MAX);
  query.fromKeyRangeQuery = kLocalDataOnly;
  std::unique_ptr<StageIterator> source = lowerAccessor_->GetIterator(query);
  source->MoveFirst();
  SetAndCopyIterator(source);
}

void CacheLineIterator::SetAndCopyIterator(const std::unique_ptr<StageIterator>& source) {
  uint32_t counted = 0;
  auto generator = [&]() -> BoxedKeyValue {
    if (source->IsValid() && CacheIndexKeys::CacheTimeOfKey(source->GetKey()) <= upTo_) {
      if (++counted <= batchSize_) {
        BoxedKeyValue record(source->GetKey(), source->GetValue());
        source->MoveNext();
        return record;
      }
      // The first entry of the next batch: where the next read begins.
      nextKey_ = BoxedKey(source->GetKey());
      return BoxedKeyValue();
    }
    hasMore_ = false;
    return BoxedKeyValue();
  };
  batch_ = std::make_unique<StagePersistentIterator>(generator, std::unique_ptr<IteratorLimiterBase>());
}
