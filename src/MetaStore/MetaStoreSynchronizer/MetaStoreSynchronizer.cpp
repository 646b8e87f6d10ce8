#include "MetaStore/MetaStoreSynchronizer/MetaStoreSynchronizer.h"

#include <sstream>
#include <utility>

#include "Common/Exceptions.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Profile/Profiler.h"
#include "Common/Tuple/Tuple.h"
#include "MetaStore/Common/BoxedKeyValue.h"
#include "MetaStore/Common/Iterators/StagePersistentIterator.h"
#include "MetaStore/MetaStore/FilteredIterator.h"
#include "MetaStore/MetaStore/MetaStoreRangeUpdater.h"
#include "MetaStore/MetaStore/StageFetchIterator.h"
#include "MetaStore/MetaStoreSynchronizer/SingleTransactionIterator.h"
#include "MetaStore/MetaStoreSynchronizer/TransactionIteratorLimiter.h"

namespace {

const char kGetGCTimeProc[] = "GetGCTime";

std::string RangeText(const BoxedRange& range) {
  std::ostringstream text;
  text << range;
  return text.str();
}

// A pipeline built without the stages that hold the data is a build error;
// calls fail instead of reaching through a null neighbour.
template <class Stage>
Stage& Require(Stage* stage, const char* what) {
  if (stage == nullptr) ORVIK_THROW(InternalErrorException("No stage below the synchroniser"), what);
  return *stage;
}

}  // namespace

BoxedKey MakeGCTimeKey() {
  Tuple inner;
  inner.Append(TupleElement(BoxedIndex::GcTime));
  return BoxedKey(BoxedIndex::GcTime, inner);
}

MetaStoreSynchronizer::MetaStoreSynchronizer(const Logger& parent, const std::string& stageName, NodeId nodeId,
                                             bool readOnly, uint32_t applyBatchKeys)
    : MetaStoreStage(parent, stageName, readOnly ? 1 : 0), nodeId_(nodeId), applyBatchKeys_(applyBatchKeys) {}

MetaStoreSynchronizer::~MetaStoreSynchronizer() = default;

void MetaStoreSynchronizer::ConnectStages() {
  MetaStoreStage::ConnectStages();
  MetaStoreStage* lower = GetLowerStage();
  lowerAccessor_ = FindStage<StageAccessor>(lower);
  lowerUpdater_ = FindStage<MetaStoreUpdater>(lower);
  lowerRangeUpdater_ = FindStage<MetaStoreRangeUpdater>(lower);
  // Commits that every stage must see (remote and resolution sets) enter at
  // the top of the chain; this stage serves when none above it updates.
  pipelineUpdater_ = FindStage<MetaStoreUpdater>(GetTopStage());
  lowerStoredProc_ = FindStage<StageStoredProc>(lower);
  lowerConfigObserver_ = FindStage<StageConfigObserver>(lower);
}

void MetaStoreSynchronizer::Open() {
  MetaStoreStage::Open();
  if (opened_) return;
  auto* indexControl = FindStage<StageIndexControl>(GetLowerStage());
  if (indexControl == nullptr) {
    // Without the index the peer could never fetch this store's changes.
    ORVIK_THROW(InternalErrorException("No index stage below the synchroniser"));
  }
  indexControl->RegisterIndex(CreateSyncTimeIndexBuilder());
  opened_ = true;
}

std::unique_ptr<StageIterator> MetaStoreSynchronizer::GetIterator(const StageQuery& query) {
  return Require(lowerAccessor_, "StageAccessor").GetIterator(query);
}

std::unique_ptr<StageReverseIterator> MetaStoreSynchronizer::GetReverseIterator(const StageQuery& query) {
  return Require(lowerAccessor_, "StageAccessor").GetReverseIterator(query);
}

void MetaStoreSynchronizer::PrepareUpdates(const std::vector<MetaStoreUpdates*>& updates) {
  ORVIK_PROFILE_FUNCTION();
  Require(lowerUpdater_, "MetaStoreUpdater").PrepareUpdates(updates);
}

void MetaStoreSynchronizer::CommitUpdates(const std::vector<MetaStoreUpdates*>& updates) {
  ORVIK_PROFILE_FUNCTION();
  MetaStoreUpdater& lower = Require(lowerUpdater_, "MetaStoreUpdater");
  for (const MetaStoreUpdates* set : updates) {
    if (set->GetOrigin() != MetaStoreUpdates::UpdateOrigin::Local) {
      ++performance_.totalRemoteUpdates;
      performance_.totalRemoteUpdateKeys += set->GetCount();
    } else {
      if (set->HasAppUpdates()) ++performance_.totalLocalUpdates;
      performance_.totalLocalUpdateKeys += set->GetCount();
    }
  }
  lower.CommitUpdates(updates);
}

void MetaStoreSynchronizer::Flush() { Require(lowerUpdater_, "MetaStoreUpdater").Flush(); }

FetchResult MetaStoreSynchronizer::FetchData(const FetchQuery& request) {
  ORVIK_PROFILE_FUNCTION();
  FetchQuery query;
  if (request.cursor.DataSize() != 0) {
    query = FetchQuery(BoxedRange(BoxedKey::FromTuple(request.cursor), BoxedKey(request.range.GetEnd())),
                       request.snapshotId, request.maxKeys, request.maxSize);
    query.since = request.since;
  } else {
    query = request;
  }
  // Bit 8 of the option word asks for the bare iterator: the persistent
  // iterator below copies what it needs, a persistent wrapper from the
  // stages below would only copy twice.
  query.fromKeyRangeQuery |= 8;
  // The limiter below is what bounds the fetch: a bound applied further down
  // could cut a transaction of the time index, so the stages below read
  // without one.
  StageQuery unbounded = query;
  unbounded.maxKeys = UINT64_MAX;
  unbounded.maxSize = UINT64_MAX;
  std::unique_ptr<StageIterator> chain = Require(lowerAccessor_, "StageAccessor").GetIterator(unbounded);

  const IteratorLimiter::Limits limits{query.maxKeys, query.maxSize};
  std::unique_ptr<IteratorLimiterBase> limiter;
  if (request.range.GetBegin().GetIndexId() == BoxedIndex::SyncTimeIndex) {
    limiter = std::make_unique<TransactionIteratorLimiter>(limits);
  } else {
    limiter = std::make_unique<IteratorLimiter>(limits);
    chain = std::make_unique<VersionSpace::StageFetchIterator>(std::move(chain), query.since);
  }
  chain = std::make_unique<FilteredIterator<StageIterator>>(std::move(chain), [this, &request](StageIterator* entry) {
    const ConstBoxedKey key = entry->GetKey();
    if (key.GetIndexId() == BoxedIndex::SyncTimeIndex) return AcceptKey(GetIndexedKey(key), request);
    return AcceptKey(key, request);
  });
  // The persistent iterator keeps the limiter, and with it the byte count.
  IteratorLimiterBase* counted = limiter.get();
  auto data = std::make_unique<StagePersistentIterator>(chain.get(), std::move(limiter));
  chain.reset();

  ORVIK_LOG_DEBUG(*this, "FetchData requested for range: " << query.range << ", maxKeys=" << query.maxKeys
                                                           << ", maxSize=" << query.maxSize);
  BoxedRange resultRange = query.range;
  Tuple cursor;
  if (data->GetCount() > 0 && data->HasMore()) {
    data->MoveLast();
    const ConstBoxedKey last = data->GetKey();
    resultRange = BoxedRange(resultRange.GetBegin(), last);
    cursor = Tuple(last.GetBoxedTuple());
    data->MoveFirst();
  }
  const StoreTime storeTime = GetStoreTime();
  ORVIK_LOG_DEBUG(*this, "FetchData returned range: " << resultRange << ", cursor=" << cursor.ToString()
                                                      << ", time=" << storeTime);
  performance_.totalFetchDataKeys += data->GetCount();
  performance_.totalFetchDataSize += counted->GetSize();

  FetchResult result(BoxedRange(request.range), std::move(data), std::move(cursor));
  if (resultRange != request.range) {
    ORVIK_LOG_DEBUG(*this, "Result range is not the same as request range!");
    result.SetRange(resultRange);
  }
  result.SetStoreTime(storeTime);
  return result;
}

ApplyDataResult MetaStoreSynchronizer::ApplyData(StageKeyRangeData* data, const StageStoreTime& time) {
  ORVIK_PROFILE_FUNCTION();
  const BoxedRange& range = data->GetRange();
  const uint8_t index = range.GetBegin().GetIndexId();
  if (range.GetEnd().GetIndexId() != index || range.GetEnd() < range.GetBegin()) {
    ORVIK_THROW(InternalErrorException("Invalid range"), RangeText(range));
  }
  if (index == BoxedIndex::SyncTimeIndex) {
    ApplyTimeUpdates(data, time);
    const StoreTime storeTime = GetStoreTime();
    ApplyDataResult result;
    result.time = StageStoreTime(storeTime.start, storeTime.current);
    return result;
  }
  if (index == BoxedIndex::SnapView || index <= 50) return ApplyDataUpdates(data);
  ORVIK_THROW(InternalErrorException("Invalid range"), RangeText(range));
}

StageProcResult MetaStoreSynchronizer::InvokeStageProc(const ProcParams& params) {
  StageProcResult result;
  if (params.name == kGetGCTimeProc) {
    result.value.Append(TupleElement(GetGCTime()));
  } else {
    if (lowerStoredProc_ == nullptr) {
      ORVIK_THROW(NotImplementedException("Stored procedure does not exist"), params.name);
    }
    result = lowerStoredProc_->InvokeProc(params, ProcOrigin::ClientSynchronizer);
  }
  result.storeTime = GetStoreTime();
  return result;
}

void MetaStoreSynchronizer::SetNotifier(MetaStoreNotifierBase* notifier) {
  notifier_ = notifier;
  if (auto* lower = FindStage<MetaStoreNotifierClient>(GetLowerStage())) lower->SetNotifier(notifier);
}

Version MetaStoreSynchronizer::GetGCTime() {
  const BoxedKey key = MakeGCTimeKey();
  StageQuery query(BoxedRange(key, key), kNoSnapshotId, UINT64_MAX, UINT64_MAX);
  std::unique_ptr<StageIterator> found = Require(lowerAccessor_, "StageAccessor").GetIterator(query);
  found->MoveFirst();
  if (found->IsValid() && !found->GetValue().IsDeleted()) {
    const ConstTuple value = found->GetValue().Unbox();
    if (value.Size() > 0) return value.Get(0).GetVersion();
  }
  return Version(nodeId_, 0);
}

void MetaStoreSynchronizer::SetGCTime(const Version& time, MetaStoreUpdates* updates) {
  Tuple value;
  value.Append(TupleElement(time));
  updates->AddPut(MakeGCTimeKey(), BoxedValue(value));
}

StoreTime MetaStoreSynchronizer::GetStoreTime() { return StoreTime{GetGCTime(), GetOurTime()}; }

void MetaStoreSynchronizer::ReportUnresolvableConflict(const std::string& text) {
  ORVIK_LOG_ERROR(*this, "Unresolvable conflict detected: " << text);
}

ApplyDataResult MetaStoreSynchronizer::ApplyDataUpdates(StageKeyRangeData* /*data*/) {
  ORVIK_THROW(NotImplementedException("ApplyData for range updates has no common implementation"));
}

void MetaStoreSynchronizer::ApplyTimeUpdates(StageKeyRangeData* /*data*/, const StageStoreTime& /*time*/) {
  ORVIK_THROW(NotImplementedException("Time updates are not applied by this synchroniser"));
}
