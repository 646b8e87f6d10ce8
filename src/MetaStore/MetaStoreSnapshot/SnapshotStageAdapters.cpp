#include "MetaStore/MetaStoreSnapshot/SnapshotStageAdapters.h"

#include <utility>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Utils/ScopedAction.h"
#include "KeyStore/Common/KeyRangeQuery.h"
#include "MetaStore/Common/SnapshotKeys.h"

BoxedRange MakeSnapshotViewRange(uint32_t snapshotId, const BoxedRange& range) {
  return BoxedRange(MakeSnapshotViewKey(snapshotId, range.GetBegin()),
                    MakeSnapshotViewKey(snapshotId, range.GetEnd()));
}

// ---- SnapshotIteratorAdapter --------------------------------------------------

SnapshotIteratorAdapter::SnapshotIteratorAdapter(std::unique_ptr<StageIterator> inner) : inner_(std::move(inner)) {
  inner_->MoveFirst();
}

ConstBoxedKey SnapshotIteratorAdapter::GetKey() const { return UnwrapSnapshotKeyView(inner_->GetKey()); }

// ---- SnapshotProcIterator -----------------------------------------------------

void SnapshotProcIterator::MoveFirst() {
  inner_->MoveFirst();
  Refresh();
}

void SnapshotProcIterator::MoveNext() {
  inner_->MoveNext();
  Refresh();
}

void SnapshotProcIterator::Refresh() {
  if (inner_->IsValid()) {
    current_ = MakeSnapshotViewKey(inner_->GetTag(), inner_->GetKey());
  } else {
    current_ = BoxedKey();
  }
}

// ---- SnapshotProcContext ------------------------------------------------------

AddResultOutcome SnapshotProcContext::AddFetchResult(const BoxedRange& range, BoxedKey&& fromKey,
                                                     StageIterator& iterator, bool applyLimits, bool force) {
  const uint32_t snapshotId = iterator.GetTag();
  if (snapshotId == kNoSnapshotId) {
    return inner_->AddFetchResult(range, std::move(fromKey), iterator, applyLimits, force);
  }
  SnapshotProcIterator viewEntries(&iterator);
  AddResultOutcome outcome =
      inner_->AddFetchResult(MakeSnapshotViewRange(snapshotId, range), MakeSnapshotViewKey(snapshotId, fromKey),
                             viewEntries, applyLimits, force);
  if (outcome.isTruncated && IsSnapshotKey(outcome.resumeKey)) {
    outcome.resumeKey = UnwrapSnapshotKey(outcome.resumeKey);
  }
  return outcome;
}

// ---- The unwrapping entry source ----------------------------------------------

StagePersistentIterator::Generator MakeUnwrappingSource(StageIterator* iterator) {
  return [iterator]() -> BoxedKeyValue {
    if (!iterator->IsValid()) {
      return BoxedKeyValue();
    }
    // Moved on whatever becomes of the entry, so that a failed entry is not
    // met again.
    ScopedAction advance([iterator] { iterator->MoveNext(); });
    const ConstBoxedKey key = iterator->GetKey();
    if (key.GetIndexId() == BoxedIndex::SnapPhys) {
      ORVIK_THROW(AssertionFailedException("Client doesn't support physical snapshot keys"));
    }
    return BoxedKeyValue(UnwrapSnapshotKeyView(key), iterator->GetValue());
  };
}

// ---- SnapshotStageRequestContext ----------------------------------------------

bool SnapshotStageRequestContext::IsRangeCached(const BoxedRange& range, uint32_t snapshotId) {
  if (snapshotId == kNoSnapshotId) {
    return inner_->IsRangeCached(range, snapshotId);
  }
  return inner_->IsRangeCached(MakeSnapshotViewRange(snapshotId, range), snapshotId);
}

void SnapshotStageRequestContext::Prefetch(std::vector<BoxedRange>& ranges, uint32_t snapshotId,
                                           PrefetchContext context) {
  if (snapshotId == kNoSnapshotId) {
    inner_->Prefetch(ranges, snapshotId, std::move(context));
    return;
  }
  std::vector<BoxedRange> viewRanges;
  viewRanges.reserve(ranges.size());
  for (const BoxedRange& range : ranges) {
    viewRanges.push_back(MakeSnapshotViewRange(snapshotId, range));
  }
  inner_->Prefetch(viewRanges, snapshotId, std::move(context));
}
