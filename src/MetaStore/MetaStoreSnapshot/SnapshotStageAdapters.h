// The translation between live keys and snapshot view keys at the snapshot
// stage. The rest of the metadata store works with live keys plus a snapshot
// id; the stages below the snapshot stage hold a snapshot's data under view
// keys (62, s, nested live key). These adapters sit on the boundary:
//   SnapshotIteratorAdapter   view entries read from below, shown as live keys
//   SnapshotProcIterator      a procedure's entries of snapshot s, shown to the
//                             stages below as view keys
//   SnapshotProcContext       the context of procedures registered through the
//                             snapshot stage: a result added for a snapshot
//                             lands in the view key space
//   MakeUnwrappingSource      refills a fetch result of view keys as live keys
//   SnapshotStageRequestContext  a prefetcher's live ranges of snapshot s
//                             handed below as view ranges
// An iterator's tag (StageIteratorCommon::GetTag) is the snapshot id it
// reads; kNoSnapshotId (all bits set) means live data.
//
// Threading: all of them run on the metadata store's actor, inside one call
// of the stage; nothing is shared.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "MetaStore/Common/BoxedKeyValue.h"
#include "MetaStore/Common/BoxedRange.h"
#include "MetaStore/Common/Iterators/StageIterator.h"
#include "MetaStore/Common/Iterators/StagePersistentIterator.h"
#include "MetaStore/MetaStore/StagePrefetchControl.h"
#include "MetaStore/MetaStore/StageProcHost.h"

/// The range [(62, s, begin), (62, s, end)].
BoxedRange MakeSnapshotViewRange(uint32_t snapshotId, const BoxedRange& range);

/// Shows the view keys of an owned iterator as the live keys they wrap;
/// values and everything else are the inner iterator's. Checks nothing: the
/// iterators it wraps deliver only snapshot keys. A key view is valid while
/// the inner iterator stays on its entry.
class SnapshotIteratorAdapter final : public StageIterator {
 public:
  /// Moves the inner iterator to its first entry once.
  explicit SnapshotIteratorAdapter(std::unique_ptr<StageIterator> inner);

  bool IsValid() override { return inner_->IsValid(); }
  bool HasMore() override { return inner_->HasMore(); }
  bool IsOffline() override { return inner_->IsOffline(); }
  ConstBoxedKey GetKey() const override;
  ConstBoxedValue GetValue() const override { return inner_->GetValue(); }
  void MoveFirst() override { inner_->MoveFirst(); }
  void MoveNext() override { inner_->MoveNext(); }
  uint32_t GetTag() override { return inner_->GetTag(); }
  void SetMarked(bool marked) override { inner_->SetMarked(marked); }

 private:
  std::unique_ptr<StageIterator> inner_;
};

/// Shows a procedure's iterator, which reads snapshot s (its tag), as view
/// keys of s. The inner iterator is not owned and outlives the adapter. The
/// current key is empty until the first MoveFirst and once the inner
/// iterator has ended; consumers start with MoveFirst.
class SnapshotProcIterator final : public StageIterator {
 public:
  explicit SnapshotProcIterator(StageIterator* inner) noexcept : inner_(inner) {}

  bool IsValid() override { return inner_->IsValid(); }
  bool HasMore() override { return inner_->HasMore(); }
  bool IsOffline() override { return inner_->IsOffline(); }
  ConstBoxedKey GetKey() const override { return current_; }
  ConstBoxedValue GetValue() const override { return inner_->GetValue(); }
  void MoveFirst() override;
  void MoveNext() override;
  uint32_t GetTag() override { return inner_->GetTag(); }
  void SetMarked(bool marked) override { inner_->SetMarked(marked); }

 private:
  void Refresh();

  StageIterator* inner_;
  BoxedKey current_;
};

/// The context handed to a procedure registered through the snapshot stage,
/// around the context the stage below gave (not owned, lives for the run).
/// A data set whose iterator reads a snapshot is added in view keys: range,
/// start key and entries; a resume key that comes back is unwrapped again.
/// Everything else goes to the inner context unchanged.
class SnapshotProcContext final : public StageProcContext {
 public:
  explicit SnapshotProcContext(StageProcContext* inner) noexcept : inner_(inner) {}

  void SetResult(const Tuple& tuple) override { inner_->SetResult(tuple); }
  AddResultOutcome AddFetchResult(const BoxedRange& range, BoxedKey&& fromKey, StageIterator& iterator,
                                  bool applyLimits, bool force) override;
  void SetSecondResult(const Tuple& tuple) override { inner_->SetSecondResult(tuple); }
  void AccountKeyValue(const ConstTuple& key, const ConstTuple& value) override {
    inner_->AccountKeyValue(key, value);
  }
  uint64_t GetFetchResultBytes() override { return inner_->GetFetchResultBytes(); }
  bool IsTimeLimitReached() override { return inner_->IsTimeLimitReached(); }

 private:
  StageProcContext* inner_;
};

/// The entry source that refills a fetch result's entries as live keys: each
/// call yields the iterator's current entry with its key unwrapped and moves
/// the iterator on (also when the entry fails); the end marker once the
/// iterator has ended. A copy key (SnapPhys) throws AssertionFailedException
/// "Client doesn't support physical snapshot keys". The iterator must
/// outlive the source.
StagePersistentIterator::Generator MakeUnwrappingSource(StageIterator* iterator);

/// A prefetcher context over the owned context of the stage below: requests
/// for live data pass unchanged, requests for snapshot s reach it as view
/// ranges of s (same order, same snapshot id).
class SnapshotStageRequestContext final : public StagePrefetcherContext {
 public:
  explicit SnapshotStageRequestContext(std::unique_ptr<StagePrefetcherContext> inner) noexcept
      : inner_(std::move(inner)) {}

  bool IsRangeCached(const BoxedRange& range, uint32_t snapshotId) override;
  std::unique_ptr<StageIterator> GetIterator(const StageQuery& query) override { return inner_->GetIterator(query); }
  void Prefetch(std::vector<BoxedRange>& ranges, uint32_t snapshotId, PrefetchContext context) override;

 private:
  std::unique_ptr<StagePrefetcherContext> inner_;
};
