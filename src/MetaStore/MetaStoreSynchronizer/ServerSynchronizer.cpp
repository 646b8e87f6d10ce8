#include "MetaStore/MetaStoreSynchronizer/ServerSynchronizer.h"

#include <algorithm>
#include <chrono>
#include <sstream>
#include <utility>

#include "Actors/CallAsync.h"
#include "Common/Exceptions.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Profile/Profiler.h"
#include "Common/Utils/MemorySafety.h"
#include "DevSupport/DebugPointManager.h"
#include "MetaStore/Common/BoxedKeyValue.h"
#include "MetaStore/Common/RangeDeletion.h"
#include "MetaStore/Common/StageRecords.h"
#include "MetaStore/Common/SyncRecords.h"
#include "MetaStore/Common/VersionState.h"
#include "MetaStore/MetaStore/StageProcInterfaces.h"
#include "MetaStore/MetaStoreSynchronizer/ServerGCScheduler.h"

namespace {

const char kGetSyncTimeProc[] = "GetSyncTime";
const char kGetHubTimeProc[] = "GetHubTime";
// Application indices: their values are stamped with the hub time.
constexpr uint8_t kLastStampedIndex = 20;
// Indices whose stamped values the sync-time index lists.
constexpr uint8_t kLastIndexedIndex = 40;
constexpr int64_t kApplyPauseMilliseconds = 100;

// The single-precision number just below 1.5, as the load steps are defined.
constexpr float kLoadFactor = 1.4999999F;

// A node id arrives as an integer of any width; anything else would read as
// node 0 and answer the hub's own time.
NodeId ReadNodeId(const TupleElement& element) {
  switch (element.GetType()) {
    case TupleElementType::UInt8:
      return element.GetUInt8();
    case TupleElementType::UInt32:
      return element.GetUInt32();
    case TupleElementType::UInt64:
      return static_cast<NodeId>(element.GetUInt64());
    default:
      ORVIK_THROW(InvalidArgumentException("The node id is not an integer"));
  }
}

float LoadStep(float load) { return std::min(0.25F, kLoadFactor * load * load + 0.01F); }

}  // namespace

ServerSynchronizer::ServerSynchronizer(const Logger& parent, NodeId nodeId, std::vector<BoxedRange>&& unsyncedRanges,
                                       KeyFilter keyFilter, bool readOnly)
    : MetaStoreSynchronizer(parent, "ServerSynchronizer", nodeId, readOnly, 1000),
      unsyncedRanges_(std::move(unsyncedRanges)),
      keyFilter_(std::move(keyFilter)),
      nodeTimes_(*this, HubNodeId, readOnly, NodeTimes::kHubReservationStep) {}

ServerSynchronizer::~ServerSynchronizer() { gcScheduler_.reset(); }

void ServerSynchronizer::Open() {
  MetaStoreSynchronizer::Open();
  nodeTimes_.Open(GetLowerAccessor(), GetLowerUpdater(), GetPipelineUpdater());
  if (!IsReadOnly()) {
    gcScheduler_ = std::make_unique<ServerGCScheduler>(GetGC(), GetLowerAccessor(), GetLowerUpdater(), this);
  }
  ORVIK_LOG_INFO(*this, "Synchronizer opened.");
}

void ServerSynchronizer::Close() {
  nodeTimes_.Close();
  MetaStoreStage::Close();
  ORVIK_LOG_INFO(*this, "Synchronizer closed.");
}

bool ServerSynchronizer::IsUnsynced(const ConstBoxedKey& key) const {
  return std::any_of(unsyncedRanges_.begin(), unsyncedRanges_.end(),
                     [&](const BoxedRange& range) { return range.GetBegin() <= key && key <= range.GetEnd(); });
}

void ServerSynchronizer::Stamp(MetaStoreUpdate* update) const {
  if (!update->IsPut() || update->GetKey().GetIndexId() > kLastStampedIndex) {
    return;
  }
  BoxedValue& value = update->GetValue();
  if (value.GetThirdElement() && !IsUnsynced(update->GetKey())) {
    value.SetSecondElement(nodeTimes_.GetOurTime());
  } else {
    value.ClearSecondElement();
  }
}

void ServerSynchronizer::CommitUpdates(const std::vector<MetaStoreUpdates*>& updates) {
  ORVIK_PROFILE_FUNCTION();
  for (MetaStoreUpdates* set : updates) {
    ORVIK_LOG_DEBUG(*this, "CommitUpdates"
                               << " UpdateOrigin: " << set->GetOrigin());
    nodeTimes_.AdvanceOurTime();
    for (MetaStoreUpdate& update : *set) {
      Stamp(&update);
    }
  }
  MetaStoreSynchronizer::CommitUpdates(updates);
}

FetchResult ServerSynchronizer::FetchData(const FetchQuery& query) {
  ORVIK_PROFILE_FUNCTION();
  ORVIK_LOG_DEBUG(*this, "FetchData called for range: " << query.range << ", maxKeys=" << query.maxKeys
                                                        << ", maxSize=" << query.maxSize);
  FetchQuery scaled = query;
  const double quotient = fetchQuotient_;
  scaled.maxKeys = SafeScale(query.maxKeys, quotient);
  scaled.maxSize = SafeScale(query.maxSize, quotient);
  return MetaStoreSynchronizer::FetchData(scaled);
}

ApplyDataResult ServerSynchronizer::ApplyData(StageKeyRangeData* data, const StageStoreTime& time) {
  ORVIK_PROFILE_FUNCTION();
  const BoxedRange& range = data->GetRange();
  ORVIK_LOG_DEBUG(*this, "ApplyData called for range: " << range << " with time: " << time);
  if (range.GetBegin().GetIndexId() != BoxedIndex::SyncTimeIndex) {
    ORVIK_THROW(InvalidArgumentException("Server-side apply data only works for incremental updates"));
  }
  if (ORVIK_DEBUG_CONDITION("EnablePauseServerApplyUpdates")) {
    while (ORVIK_DEBUG_CONDITION("PauseServerApplyUpdates")) {
      CurrentActor()->AwaitDelay(kApplyPauseMilliseconds);
    }
  }
  return MetaStoreSynchronizer::ApplyData(data, time);
}

StageProcResult ServerSynchronizer::InvokeStageProc(const ProcParams& params) {
  if (params.name == kGetSyncTimeProc) {
    StageProcResult result;
    const NodeId node = ReadNodeId(params.argument.Get(0));
    result.value.Append(TupleElement(GetRemoteTime(node)));
    result.storeTime = GetStoreTime();
    return result;
  }
  if (params.name == kGetHubTimeProc) {
    StageProcResult result;
    result.value.Append(TupleElement(GetCurrentSyncTime()));
    result.storeTime = GetStoreTime();
    return result;
  }
  return MetaStoreSynchronizer::InvokeStageProc(params);
}

MetaStoreSynchronizerPerf ServerSynchronizer::GetPerformance() {
  MetaStoreSynchronizerPerf perf = MetaStoreSynchronizer::GetPerformance();
  perf.currentFetchDataPercentage = static_cast<uint64_t>(fetchQuotient_ * 100.0F);
  perf.syncTime = GetOurTime();
  return perf;
}

Version ServerSynchronizer::GetCurrentSyncTime() const { return nodeTimes_.GetOurTime(); }

uint64_t ServerSynchronizer::GetCurrentTimeMs() const { return time_->SystemMs(); }

void ServerSynchronizer::Backup(const boost::filesystem::path& destination) {
  auto* lower = FindStage<MetaStoreBackup>(GetLowerStage());
  if (lower == nullptr) {
    ORVIK_THROW(NotImplementedException("This operation is not implemented."));
  }
  lower->Backup(destination);
}

void ServerSynchronizer::Reconfigure(const Config::SettingList& settings) {
  if (gcScheduler_ != nullptr) {
    gcScheduler_->Reconfigure(settings);
  }
  if (StageConfigObserver* lower = GetLowerConfigObserver()) {
    lower->Reconfigure(settings);
  }
}

void ServerSynchronizer::DecreaseFetchSize(float load) {
  fetchQuotient_ = std::max(kMinFetchQuotient, fetchQuotient_ - LoadStep(load));
  ORVIK_LOG_DEBUG(*this, "FetchDataSizeQuotient decreased to " << fetchQuotient_);
}

void ServerSynchronizer::IncreaseFetchSize(float load) {
  fetchQuotient_ = std::min(1.0F, fetchQuotient_ + LoadStep(load));
  ORVIK_LOG_DEBUG(*this, "FetchDataSizeQuotient increased to " << fetchQuotient_);
}

void ServerSynchronizer::ResetFetchSize() {
  fetchQuotient_ = 1.0F;
  ORVIK_LOG_DEBUG(*this, "FetchDataSizeQuotient reset to " << fetchQuotient_);
}

bool ServerSynchronizer::PerformGC(uint64_t iteration) {
  return gcScheduler_ != nullptr && gcScheduler_->ExecuteAndSchedule(iteration);
}

MetaStoreGCPerf ServerSynchronizer::GetGCPerf() const {
  return GetGC() != nullptr ? GetGC()->GetStats() : MetaStoreGCPerf();
}

void ServerSynchronizer::RegisterGCFilter(const MetaStoreGCFilter& filter) {
  MetaStoreSynchronizer::RegisterGCFilter(filter);
}

MetaStoreSynchronizer::UpdateKeyComparison ServerSynchronizer::DetectConflict(const MetaStoreUpdate& update,
                                                                              Version* storedTime) const {
  if (storedTime != nullptr) {
    *storedTime = Version();
  }
  const std::optional<BoxedValue>& previous = update.GetPreviousValue();
  if (!previous) {
    return UpdateKeyComparison::Apply;
  }
  if (IsUnsynced(update.GetKey())) {
    return UpdateKeyComparison::Apply;
  }
  const Version oldS = previous->GetSecondElement().value_or(Version());
  if (oldS.IsNil()) {
    std::ostringstream text;
    text << "Empty syncTime for  " << update.GetKey() << " -> " << *previous;
    ORVIK_THROW(AssertionFailedException(text.str()));
  }
  if (storedTime != nullptr) {
    *storedTime = oldS;
  }
  const Version newS = update.GetValue().GetSecondElement().value_or(Version());
  if (newS.IsNil()) {
    return UpdateKeyComparison::Conflict;
  }
  // The client had seen the stored value when it made its change.
  if (newS >= oldS) {
    return UpdateKeyComparison::Apply;
  }
  const std::optional<Version> newM = update.GetValue().GetThirdElement();
  const std::optional<Version> oldM = previous->GetThirdElement();
  // Every client value carries an mTime; one without cannot be shown to be
  // older than what is stored, so it is not silently applied.
  if (!newM || !oldM) {
    return UpdateKeyComparison::Conflict;
  }
  if (newM->GetNodeId() != oldM->GetNodeId()) {
    return UpdateKeyComparison::Conflict;
  }
  if (newM->GetCounter() < oldM->GetCounter()) {
    return UpdateKeyComparison::Ignore;
  }
  return UpdateKeyComparison::Apply;
}

void ServerSynchronizer::ExpandRangeDeletions(MetaStoreUpdates* transaction) {
  std::vector<std::pair<BoxedRange, BoxedValue>> ranges;
  transaction->EraseIf([&ranges](const MetaStoreUpdate& update) {
    std::optional<BoxedRange> range = RangeDeletion::RangeOf(update.GetKey());
    if (!range) {
      return false;
    }
    ranges.emplace_back(std::move(*range), BoxedValue(update.GetValue()));
    return true;
  });
  StageAccessor* accessor = GetLowerAccessor();
  if (accessor == nullptr) {
    ORVIK_THROW(InternalErrorException("No stage below the synchroniser"), "StageAccessor");
  }
  for (const auto& [range, named] : ranges) {
    ORVIK_LOG_DEBUG(*this, "Deleting the range " << range);
    MetaStoreUpdates deletions;
    {
      const std::unique_ptr<StageIterator> stored =
          accessor->GetIterator(StageQuery(BoxedRange(range), kNoSnapshotId, UINT64_MAX, UINT64_MAX));
      for (stored->MoveFirst(); stored->IsValid(); stored->MoveNext()) {
        const ConstBoxedValue value = stored->GetValue();
        if (!IsVerLive(value) || transaction->Find(stored->GetKey()) != nullptr) {
          continue;
        }
        BoxedValue deletion(named);
        if (const std::optional<Version> sTime = value.GetSecondElement()) {
          deletion.SetSecondElement(*sTime);
        }
        deletions.AddPut(BoxedKey(stored->GetKey()), std::move(deletion));
      }
    }
    transaction->MergeFrom(deletions);
  }
}

StageIndexBuilder ServerSynchronizer::CreateSyncTimeIndexBuilder() {
  StageIndexBuilder builder;
  builder.keyFilter = [](const ConstBoxedKey& key) { return key.GetIndexId() == BoxedIndex::SyncTimeIndex; };
  builder.entryBuilder = [](const ConstBoxedKey& key, const ConstBoxedValue& value) {
    if (key.GetIndexId() > kLastIndexedIndex) {
      return BoxedKeyValue();
    }
    const std::optional<Version> sTime = value.GetSecondElement();
    if (!sTime) {
      return BoxedKeyValue();
    }
    Tuple inner;
    inner.Append(TupleElement(*sTime));
    inner.Append(TupleElement(key.GetBoxedTuple()));
    // The readers unbox the entry's value to get the indexed boxed value.
    return BoxedKeyValue(BoxedKey(BoxedIndex::SyncTimeIndex, inner), BoxedValue(value.GetBoxedTuple()));
  };
  return builder;
}

bool ServerSynchronizer::AcceptKey(const ConstBoxedKey& key, const FetchQuery& query) {
  if (!keyFilter_) {
    return true;
  }
  return keyFilter_(key.Unbox(), query);
}

void ServerSynchronizer::SetRemoteTime(const Version& time) {
  if (IsReadOnly()) {
    return;
  }
  nodeTimes_.UpdateSyncTime(time);
}

Version ServerSynchronizer::GetRemoteTime(NodeId node) const { return nodeTimes_.GetTime(node); }

Version ServerSynchronizer::GetOurTime() { return nodeTimes_.GetOurTime(); }
