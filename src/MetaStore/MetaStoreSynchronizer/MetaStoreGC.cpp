#include "MetaStore/MetaStoreSynchronizer/MetaStoreGC.h"

#include <utility>

#include "Actors/CallAsync.h"
#include "Actors/OperationTracker.h"
#include "Common/Exceptions.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Utils/ScopedAction.h"
#include "Common/Tuple/Tuple.h"
#include "MetaStore/Common/BoxedKeyValue.h"
#include "MetaStore/Common/MetaStoreUpdates.h"
#include "MetaStore/Common/StageInterfaces.h"
#include "MetaStore/MetaStoreSynchronizer/MetaStoreSynchronizer.h"
#include "MetaStore/MetaStoreSynchronizer/SingleTransactionIterator.h"

namespace {

// Every index entry whose time lies from `from` up to and including `until`.
std::unique_ptr<StageIterator> OpenWindow(StageAccessor& accessor, const Version& from, const Version& until) {
  Tuple begin;
  begin.Append(TupleElement(from));
  begin.Append(TupleElement::Min());
  Tuple end;
  end.Append(TupleElement(until));
  end.Append(TupleElement::Max());
  StageQuery query(BoxedRange(BoxedKey(BoxedIndex::SyncTimeIndex, begin), BoxedKey(BoxedIndex::SyncTimeIndex, end)),
                   kNoSnapshotId, UINT64_MAX, UINT64_MAX);
  std::unique_ptr<StageIterator> window = accessor.GetIterator(query);
  window->MoveFirst();
  return window;
}

}  // namespace

class MetaStoreGC::Batch {
 public:
  MetaStoreUpdates updates;
  uint64_t deletions = 0;
};

MetaStoreGC::MetaStoreGC(const Logger& stageLogger, MetaStoreGCStore* store, StageAccessor* accessor,
                         MetaStoreUpdater* updater, Pause pause)
    : logger_(stageLogger),
      store_(store),
      accessor_(accessor),
      updater_(updater),
      pause_(std::move(pause)),
      tracker_(std::make_unique<OperationTracker>()) {
  if (!pause_) {
    pause_ = [] { CurrentActor()->AwaitDelay(kPauseMilliseconds); };
  }
}

MetaStoreGC::~MetaStoreGC() = default;

void MetaStoreGC::Open() { gcTime_ = store_->GetGCTime(); }

void MetaStoreGC::Close() {
  if (!tracker_->IsStopping()) {
    tracker_->Stop();
  }
}

void MetaStoreGC::RegisterGCFilter(const StageGCControl::BoxedGCFilter& filter) { filters_.push_back(filter); }

uint64_t MetaStoreGC::PerformGC(const Version& until) {
  const bool entered = tracker_->TryEnter();
  ScopedAction leave([&] {
    if (entered) {
      tracker_->Leave();
    }
  });
  ORVIK_LOG_TRACE(logger_, "Performing metadata GC until " << until);
  const uint64_t start = stats_.collectedKeys;
  Batch batch;
  std::unique_ptr<StageIterator> window = OpenWindow(*accessor_, gcTime_, until);
  while (window->IsValid()) {
    const ConstBoxedKey indexKey = window->GetKey();
    const ConstBoxedKey key = GetIndexedKey(indexKey);
    const ConstBoxedValue value = ConstBoxedValue::Parse(window->GetValue().Unbox());
    ++stats_.processedKeys;
    for (const StageGCControl::BoxedGCFilter& filter : filters_) {
      if (!filter(key, value)) {
        continue;
      }
      batch.updates.AddDelete(BoxedKey(key));
      ++batch.deletions;
      ++stats_.collectedKeys;
      break;
    }
    const Version time = GetTransactionTime(indexKey);
    window->MoveNext();
    if (!window->IsValid() || batch.updates.GetCount() < kGCBatchSize) {
      continue;
    }
    const Version next = GetTransactionTime(window->GetKey());
    // A batch never ends inside a transaction.
    if (next == time) {
      continue;
    }
    store_->SetGCTime(next, &batch.updates);
    window.reset();
    CommitBatch(batch);
    gcTime_ = next;
    batch = Batch();
    pause_();
    if (tracker_->IsStopping()) {
      return stats_.collectedKeys - start;
    }
    window = OpenWindow(*accessor_, gcTime_, until);
  }
  window.reset();
  store_->SetGCTime(until, &batch.updates);
  CommitBatch(batch);
  gcTime_ = until;
  return stats_.collectedKeys - start;
}

void MetaStoreGC::CommitBatch(Batch& batch) {
  updater_->PrepareUpdates({&batch.updates});
  uint64_t gone = 0;
  batch.updates.EraseIf([&](const MetaStoreUpdate& update) {
    const bool drop = update.IsDelete() && !update.GetPreviousValue();
    if (drop) {
      ++gone;
    }
    return drop;
  });
  stats_.collectedKeys -= gone;
  stats_.brokenSyncIndexKeys += gone;
  updater_->CommitUpdates({&batch.updates});
  ++stats_.commits;
}

void MetaStoreGCTimeAccessor::RegisterGCFilter(const StageGCControl::BoxedGCFilter&) {
  ORVIK_THROW(NotImplementedException("This operation is not implemented."));
}

Version MetaStoreGCTimeAccessor::GetGCTime() { return store_->GetGCTime(); }

uint64_t MetaStoreGCTimeAccessor::PerformGC(const Version&) {
  ORVIK_THROW(NotImplementedException("This operation is not implemented."));
}
