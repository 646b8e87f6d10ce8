// The client synchroniser's two times: where they come from at Open, how
// hubTimeLocal is kept in the store, how every time report of the hub is
// checked, and stale metadata.
#include <Poco/Dynamic/Var.h>

#include "Common/Exceptions.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Utils/Settings.h"
#include "Common/Utils/ScopedAction.h"
#include "DevSupport/DebugPointManager.h"
#include "MetaStore/Common/VersionState.h"
#include "MetaStore/Interface/AwaitableSyncStoreAdapter.h"
#include "MetaStore/Interface/StaleMetadata.h"
#include "MetaStore/MetaStore/MetaStoreVersion.h"
#include "MetaStore/MetaStore/StageProcInterfaces.h"
#include "MetaStore/MetaStoreSynchronizer/ClientSynchronizer.h"

namespace {

const char kGetHubTimeProc[] = "GetHubTime";
const char kGetSyncTimeProc[] = "GetSyncTime";
const char kDefaultHubTimeRemote[] = "DefaultHubTimeRemote";
const char kDisableStaleMetadataError[] = "disableStaleMetadataError";
constexpr NodeId kHubNodeId = 0;

}  // namespace

BoxedKey MakePutBackKey() {
  Tuple inner;
  inner.Append(TupleElement(uint8_t{2}));
  return BoxedKey(BoxedIndex::HubTimeClient, inner);
}

BoxedKey MakeHubTimeClientKey() {
  Tuple inner;
  inner.Append(TupleElement(BoxedIndex::HubTimeClient));
  return BoxedKey(BoxedIndex::HubTimeClient, inner);
}

void ClientSynchronizer::RetrieveHubTimeLocal() {
  ScopedAction started([this] {
    ORVIK_LOG_INFO(*this, "Starting with hub time: " << times_.hubTimeLocal);
    staleDetector_->Start(times_.hubTimeLocal);
  });
  newAtOpen_ = false;
  if (std::optional<Version> stored = ReadHubTimeLocal()) {
    times_.hubTimeLocal = *stored;
    return;
  }
  ORVIK_LOG_INFO(*this, "No hub time was found in the database.");
  newAtOpen_ = true;
  times_.hubTimeLocal = GetHubTimeRemote();
  MetaStoreUpdater* lower = GetLowerUpdater();
  if (lower == nullptr) {
    ORVIK_THROW(InternalErrorException("No stage below the synchroniser"), "MetaStoreUpdater");
  }
  StoreHubTimeLocal(times_.hubTimeLocal, *lower);
}

void ClientSynchronizer::CatchUpWithHub() {
  // Opened without the hub: this node's time as the hub holds it is asked
  // now, before anything is pulled or pushed. The hub time is not taken
  // from it: the changes the hub took between what the store fetched
  // meanwhile (a listing) and this answer would be skipped. The pull starts
  // at the oldest of what the store holds (NoteHeldSince); a new store that
  // fetched nothing holds nothing older than this answer.
  if (!ourTimeRemoteKnown_) {
    const StageStoreTime hub = RetrieveOurTimeRemote();
    if (!heldSince_) {
      NoteHeldSince(hub.current);
    }
  }
  // Stamped anew here rather than at Open, where the stages above the
  // synchroniser are not open yet: an earlier life of the store may have
  // left notes of what it committed before it reached the hub.
  if (keysCommittedBeforeHub_.empty()) {
    return;
  }
  try {
    RestampCommitsBeforeHub(times_.ourTimeRemote);
  } catch (...) {
    // The next cycle asks again and takes up what is left.
    ourTimeRemoteKnown_ = false;
    throw;
  }
}

void ClientSynchronizer::TakeHubTimeOfEmptyPull(const Version& hubCurrent) {
  // A store that has no hub time yet and whose pull from the oldest of what
  // it holds up to the hub's current time found nothing has missed nothing
  // up to that time: taking it lets the data written meanwhile (stamped as
  // offline data, with the zero Version) be stamped and pushed.
  if (!times_.hubTimeLocal.IsNil() || hubCurrent.IsNil()) {
    return;
  }
  SetRemoteTime(hubCurrent);
  ORVIK_LOG_INFO(*this, "Taking the hub time of an empty pull: " << times_.hubTimeLocal);
}

Version ClientSynchronizer::PullStart() const {
  if (!times_.hubTimeLocal.IsNil()) {
    return times_.hubTimeLocal;
  }
  return heldSince_.value_or(Version());
}

void ClientSynchronizer::NoteHeldSince(const Version& time) {
  // Noted in memory only: a store that stops before its first pull holds
  // data of an earlier Open at its next, and pulls the whole history then.
  // Without a cache the store keeps every record of the hub, and the whole
  // history is what it needs.
  if (!newAtOpen_ || cacheStage_ == nullptr || !times_.hubTimeLocal.IsNil() ||
      (heldSince_ && !(time < *heldSince_))) {
    return;
  }
  heldSince_ = time;
  ORVIK_LOG_DEBUG(*this, "Holding the hub's data since " << time);
}

StageStoreTime ClientSynchronizer::RetrieveOurTimeRemote() {
  if (hubStore_ == nullptr) {
    return StageStoreTime();
  }
  Tuple argument;
  argument.Append(TupleElement(static_cast<uint32_t>(GetNodeId())));
  const StageProcResult answer = hubStore_->AwaitInvokeStageProc(ProcParams(kGetSyncTimeProc, argument));
  // Two calls may ask at once (a cycle's start and a question about unsent
  // changes): the one answered second may come after the first pushed.
  if (ourTimeRemoteKnown_) {
    return StageStoreTime(answer.storeTime.start, answer.storeTime.current);
  }
  times_.ourTimeRemote = answer.value.Get(0).GetVersion();
  if (!putBackNoted_) {
    ourTimeRemoteAtOpen_ = times_.ourTimeRemote;
    NotePutBack(answer.storeTime.current);
  }
  ourTimeRemoteKnown_ = true;
  // A store behind the hub's time of this node (a restored copy, a reset)
  // would stamp its next commits below it, and the push, which starts
  // above that time, would never send them. An open store learns it here
  // only when the hub could not be reached at open.
  if (versionStage_ != nullptr) {
    versionStage_->RaiseOurTime(times_.ourTimeRemote);
  }
  return StageStoreTime(answer.storeTime.start, answer.storeTime.current);
}

void ClientSynchronizer::LoadOwnTimeAtOpen() {
  StageAccessor* accessor = GetLowerAccessor();
  if (accessor == nullptr) {
    ORVIK_THROW(InternalErrorException("No stage below the synchroniser"), "StageAccessor");
  }
  const BoxedKey key = MakeVerModTimeKey(GetNodeId());
  std::unique_ptr<StageIterator> found =
      accessor->GetIterator(StageQuery(BoxedRange(key, key), kNoSnapshotId, UINT64_MAX, UINT64_MAX));
  found->MoveFirst();
  ownTimeAtOpen_ = found->IsValid() && !found->GetValue().IsDeleted() ? ReadVersionValue(found->GetValue())
                                                                      : Version(GetNodeId(), 0);
  putBackNoted_ = false;
  const BoxedKey putBack = MakePutBackKey();
  std::unique_ptr<StageIterator> noted =
      accessor->GetIterator(StageQuery(BoxedRange(putBack, putBack), kNoSnapshotId, UINT64_MAX, UINT64_MAX));
  noted->MoveFirst();
  if (!noted->IsValid() || noted->GetValue().IsDeleted()) {
    return;
  }
  const ConstTuple value = noted->GetValue().Unbox();
  if (value.Size() < 3) {
    return;
  }
  ownTimeAtOpen_ = value.Get(0).GetVersion();
  ourTimeRemoteAtOpen_ = value.Get(1).GetVersion();
  putBackUntil_ = value.Get(2).GetVersion();
  putBackNoted_ = true;
}

void ClientSynchronizer::NotePutBack(const Version& hubCurrent) {
  if (!(ownTimeAtOpen_ < ourTimeRemoteAtOpen_)) {
    return;
  }
  MetaStoreUpdater* lower = GetLowerUpdater();
  if (lower == nullptr) {
    ORVIK_THROW(InternalErrorException("No stage below the synchroniser"), "MetaStoreUpdater");
  }
  Tuple value;
  value.Append(TupleElement(ownTimeAtOpen_));
  value.Append(TupleElement(ourTimeRemoteAtOpen_));
  value.Append(TupleElement(hubCurrent));
  MetaStoreUpdates updates;
  updates.AddPut(MakePutBackKey(), BoxedValue(value));
  lower->PrepareUpdates({&updates});
  lower->CommitUpdates({&updates});
  putBackUntil_ = hubCurrent;
  putBackNoted_ = true;
}

void ClientSynchronizer::ForgetPutBackOnceCaughtUp() {
  if (!putBackNoted_ || times_.hubTimeLocal < putBackUntil_) {
    return;
  }
  MetaStoreUpdater* lower = GetLowerUpdater();
  if (lower == nullptr) {
    ORVIK_THROW(InternalErrorException("No stage below the synchroniser"), "MetaStoreUpdater");
  }
  MetaStoreUpdates updates;
  updates.AddDelete(MakePutBackKey());
  lower->PrepareUpdates({&updates});
  lower->CommitUpdates({&updates});
  putBackNoted_ = false;
}

bool ClientSynchronizer::HoldsOwnChange(const Version& mTime) const {
  // A store that stamped up to the hub's time for this node (every store
  // that was neither put back nor reset) holds each of its changes the
  // pull brings back.
  return !ourTimeRemoteKnown_ || !(ownTimeAtOpen_ < mTime) || ourTimeRemoteAtOpen_ < mTime;
}

std::optional<Version> ClientSynchronizer::ReadHubTimeLocal() {
  StageAccessor* accessor = GetLowerAccessor();
  if (accessor == nullptr) {
    ORVIK_THROW(InternalErrorException("No stage below the synchroniser"), "StageAccessor");
  }
  const BoxedKey key = MakeHubTimeClientKey();
  std::unique_ptr<StageIterator> found =
      accessor->GetIterator(StageQuery(BoxedRange(key, key), kNoSnapshotId, UINT64_MAX, UINT64_MAX));
  found->MoveFirst();
  if (!found->IsValid() || found->GetValue().IsDeleted()) {
    return std::nullopt;
  }
  const ConstTuple value = found->GetValue().Unbox();
  if (value.Size() == 0) {
    return std::nullopt;
  }
  return value.Get(0).GetVersion();
}

void ClientSynchronizer::StoreHubTimeLocal(const Version& time, MetaStoreUpdater& committer) {
  MetaStoreUpdater* lower = GetLowerUpdater();
  if (lower == nullptr) {
    ORVIK_THROW(InternalErrorException("No stage below the synchroniser"), "MetaStoreUpdater");
  }
  Tuple value;
  value.Append(TupleElement(time));
  MetaStoreUpdates updates;
  updates.AddPut(MakeHubTimeClientKey(), BoxedValue(value));
  lower->PrepareUpdates({&updates});
  committer.CommitUpdates({&updates});
}

Version ClientSynchronizer::GetHubTimeRemote() {
  if (hubStore_ != nullptr) {
    const StageProcResult answer = hubStore_->AwaitInvokeStageProc(ProcParams(kGetHubTimeProc));
    return answer.value.Get(0).GetVersion();
  }
  uint64_t counter = 0;
  if (Settings* settings = GetSettings()) {
    counter = settings->Get(kDefaultHubTimeRemote, Poco::Dynamic::Var(uint64_t{0})).convert<uint64_t>();
  }
  return Version(kHubNodeId, counter);
}

void ClientSynchronizer::SetRemoteTime(const Version& time) {
  ORVIK_LOG_DEBUG(*this, "Updating hubTimeLocal from: " << times_.hubTimeLocal << " to: " << time);
  MetaStoreUpdater* pipeline = GetPipelineUpdater();
  if (pipeline == nullptr) {
    ORVIK_THROW(InternalErrorException("The synchroniser's stages are not connected"));
  }
  StoreHubTimeLocal(time, *pipeline);
  times_.hubTimeLocal = time;
}

Version ClientSynchronizer::GetRemoteTime(NodeId node) const {
  if (node != kHubNodeId) {
    ORVIK_THROW(AssertionFailedException("Invalid nodeId, should be HubNodeId."));
  }
  return times_.hubTimeLocal;
}

void ClientSynchronizer::CheckRemoteTime(const StageStoreTime& time) {
  if (time.current < times_.hubTimeLocal) {
    ORVIK_LOG_WARNING(*this, "Updates reordering detected. Rewinding local sync time from "
                                 << times_.hubTimeLocal << " to " << time.current);
    SetRemoteTime(time.current);
  }
  const bool stale = staleDetector_->Check(time.start, times_.hubTimeLocal);
  if (IsStaleMetadataErrorDisabled()) {
    return;
  }
  if (!stale) {
    syncStaleMetadata_ = false;
    return;
  }
  if (syncStaleMetadata_) {
    return;
  }
  ReportStaleMetadata("Detected stale metadata during sync");
}

bool ClientSynchronizer::IsStaleMetadataErrorDisabled() const {
  bool disabled = false;
  if (Settings* settings = GetSettings()) {
    disabled = settings->Get(kDisableStaleMetadataError, Poco::Dynamic::Var(false)).convert<bool>();
  }
  return disabled || ORVIK_DEBUG_CONDITION(kDisableStaleMetadataError);
}

void ClientSynchronizer::ReportStaleMetadata(const std::string& message) {
  if (staleMetadataErrorHandler_) {
    staleMetadataErrorHandler_(message);
  }
}

void ClientSynchronizer::SetExternalMetaListener(MetaStoreStaleNotifications* listener) {
  if (externalListener_ != nullptr && listener != nullptr) {
    ORVIK_THROW(InvalidArgumentException("External StaleMetaListener already set"));
  }
  externalListener_ = listener;
}

void ClientSynchronizer::OnStaleMetadata() {
  if (externalListener_ != nullptr) {
    externalListener_->OnStaleMetadata();
  }
  if (auto* lower = FindStage<MetaStoreStaleMetaListener>(GetLowerStage())) {
    lower->OnStaleMetadata();
  }
}
