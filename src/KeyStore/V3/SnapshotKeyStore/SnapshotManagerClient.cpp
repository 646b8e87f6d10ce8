#include "KeyStore/V3/SnapshotKeyStore/SnapshotManagerClient.h"

#include <algorithm>
#include <utility>

#include "Actors/ActorCall.h"
#include "Actors/CallAsync.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Tuple/TupleElement.h"
#include "KeyStore/Common/SnapshotValidator.h"
#include "KeyStore/V3/SnapshotKeyStore/SnapshotKvHelper.h"
#include "KeyStore/V3/VersionedKeyStore/VersionedKeyStore.h"
#include "MetaStore/Common/SnapshotKeys.h"
#include "MetaStore/Interface/MetaStoreObserver.h"

namespace V3 {

SnapshotManagerClient::SnapshotManagerClient(ActorRef snapshotService, VersionedKeyStore* keyStore,
                                             std::function<bool(const ConstTuple&)> isSnapshotKey,
                                             uint32_t deleteBatchSize, int64_t checkIntervalMs)
    : SnapshotManager(deleteBatchSize),
      Logger("SnapshotManagerClient"),
      snapshotService_(std::move(snapshotService)),
      keyStore_(keyStore),
      isSnapshotKey_(std::move(isSnapshotKey)),
      checkIntervalMs_(checkIntervalMs) {}

SnapshotManagerClient::~SnapshotManagerClient() = default;

// ---- Calls passed to the snapshot service ------------------------------------

SnapshotList SnapshotManagerClient::CreateSnapshot(const std::string& label) {
  return AwaitCallInCurrentActor(snapshotService_, &SnapshotManagerBase::CreateSnapshot, label);
}

SnapshotList SnapshotManagerClient::DeleteSnapshot(uint32_t id) {
  return AwaitCallInCurrentActor(snapshotService_, &SnapshotManagerBase::DeleteSnapshot, id);
}

SnapshotList SnapshotManagerClient::ListSnapshots() {
  return AwaitCallInCurrentActor(snapshotService_, &SnapshotManagerBase::ListSnapshots);
}

SnapshotList SnapshotManagerClient::CreateScheduledSnapshot(const std::string& /*label*/,
                                                            const boost::uuids::uuid& /*scheduleId*/) {
  ORVIK_THROW(NotImplementedException("This operation is not implemented."));
}

SnapshotStats SnapshotManagerClient::GetSnapshotStats() const {
  ORVIK_THROW(NotImplementedException("This operation is not implemented."));
}

// ---- Open and the periodic check ---------------------------------------------

void SnapshotManagerClient::Open() {
  // Snapshot data is the hub's: a local write of it would diverge from
  // what every other client reads for the same snapshot.
  keyStore_->AddLocalUpdateHandler(
      [isSnapshotKey = isSnapshotKey_](const KeyUpdateInfo& info, ConsistentWriteBatchBase* /*batch*/) {
        if (info.key.DataSize() == 0) {
          return;
        }
        if (isSnapshotKey(ConstTuple(info.key.Get(1)))) {
          ORVIK_THROW(SnapshotException("Snapshots are read-only."));
        }
      });
  keyStore_->AddRemoteUpdateHandler([this](const KeyUpdateInfo& info, ConsistentWriteBatchBase* /*batch*/) {
    if (info.key.DataSize() == 0 || info.operation != KeyStoreOperation::Delete) {
      return;
    }
    const uint8_t kind = info.key.Get(0).GetUInt8();
    const ConstTuple userKey(info.key.Get(kind == kPhysicalSnapshotKeySpace ? 2 : 1));
    if (!IsSnapshotRecordKey(userKey)) {
      return;
    }
    // A deletion record carries no value, so the record's own value cannot
    // be decoded here; the key names the snapshot, which is all the removal
    // needs.
    DeleteSnapshotKeys(GetSnapshotIdFromKey(userKey));
  });
  LoadSnapshotList();
}

void SnapshotManagerClient::LoadSnapshotList() {
  snapshots_ = ListSnapshots();
  const VersionVector syncTime = keyStore_->GetSyncTime();
  for (const SnapshotInfo& info : snapshots_) {
    if (!IsSnapshotSynced(info, syncTime)) {
      pendingSnapshots_.insert(info.id);
    }
  }
  ScheduleCheck();
}

void SnapshotManagerClient::ScheduleCheck() {
  ResumableActor* actor = CurrentActor();
  (void)CallAsyncDelayed(*actor, actor->GetCurrentPriority(), checkIntervalMs_, actor->GetSelf().lock(),
                         &SnapshotControl::CheckSnapshots);
}

void SnapshotManagerClient::CheckSnapshots() {
  try {
    UpdateSyncedSnapshots();
  } catch (...) {
    ScheduleCheck();
    throw;
  }
  ScheduleCheck();
}

bool SnapshotManagerClient::IsSnapshotSynced(const SnapshotInfo& info, const VersionVector& syncTime) const {
  return info.IsActive() && info.version.IsCoveredBy(syncTime);
}

void SnapshotManagerClient::UpdateSyncedSnapshots() {
  const VersionVector syncTime = keyStore_->GetSyncTime();
  ORVIK_LOG_TRACE(*this, "CheckSnapshots syncTime=" << syncTime);
  // Reports change pendingSnapshots_, never snapshots_, so the walk is safe.
  for (const SnapshotInfo& info : snapshots_) {
    if (pendingSnapshots_.empty()) {
      break;
    }
    if (pendingSnapshots_.count(info.id) != 0 && IsSnapshotSynced(info, syncTime)) {
      ReportSnapshot(info, true);
    }
  }
}

void SnapshotManagerClient::ReportSnapshot(const SnapshotInfo& info, bool synced) {
  if (!synced && info.IsActive()) {
    pendingSnapshots_.insert(info.id);
  } else {
    pendingSnapshots_.erase(info.id);
    if (synced) {
      ORVIK_LOG_INFO(*this, "Snapshot " << info.id << " fully synced");
    }
  }
  const SnapshotEntry entry{info, synced};
  // Copied first: a handler may reach back into the manager.
  const std::deque<std::shared_ptr<Handler>> observers = observers_;
  for (const std::shared_ptr<Handler>& observer : observers) {
    observer->Handle(entry);
  }
}

// ---- Synchronised changes of the records --------------------------------------

void SnapshotManagerClient::OnRemoteSnapshotUpdate(uint8_t operation, const ConstTuple& key, const ConstTuple& value,
                                                   const ConstTuple& previous) {
  const SnapshotKvHelper helper;
  if (operation == static_cast<uint8_t>(UpdateOperation::Put)) {
    AddOrUpdateSnapshot(helper.DecodeSnapshot(key, value));
  } else if (operation == static_cast<uint8_t>(UpdateOperation::Delete)) {
    SnapshotInfo info;
    if (previous.DataSize() != 0) {
      info = helper.DecodeSnapshot(key, previous);
    } else {
      info.id = GetSnapshotIdFromKey(key);
    }
    info.state = static_cast<uint8_t>(SnapshotState::DELETED);
    RemoveSnapshot(info);
  }
}

void SnapshotManagerClient::AddOrUpdateSnapshot(const SnapshotInfo& info) {
  auto place = std::lower_bound(snapshots_.begin(), snapshots_.end(), info.id,
                                [](const SnapshotInfo& held, uint32_t id) { return held.id < id; });
  if (place != snapshots_.end() && place->id == info.id) {
    *place = info;
  } else {
    snapshots_.insert(place, info);
  }
  ReportSnapshot(info, IsSnapshotSynced(info, keyStore_->GetSyncTime()));
}

void SnapshotManagerClient::RemoveSnapshot(const SnapshotInfo& info) {
  const auto found = FindSnapshotById(info.id, snapshots_);
  if (found != snapshots_.end()) {
    snapshots_.erase(found);
  }
  ReportSnapshot(info, false);
}

void SnapshotManagerClient::DeleteSnapshotKeys(uint32_t snapshotId) {
  DeleteSnapshotRange(
      *keyStore_->GetConsistentStore(), snapshotId,
      [this](ConsistentWriteBatchBase& /*batch*/, const ConstTuple& key, const ConstTuple& /*value*/) {
        ORVIK_LOG_TRACE(*this, "Deleting snapshot key " << key.ToString());
      },
      [] {});
}

// ---- Observers -----------------------------------------------------------------

std::vector<SnapshotObservable::SnapshotEntry> SnapshotManagerClient::RegisterSnapshotHandler(
    std::shared_ptr<Handler> handler) {
  const bool known = std::any_of(observers_.begin(), observers_.end(),
                                 [&](const std::shared_ptr<Handler>& held) { return held->IsSame(handler.get()); });
  if (!known) {
    observers_.push_back(std::move(handler));
  }
  UpdateSyncedSnapshots();
  std::vector<SnapshotEntry> entries;
  size_t synced = 0;
  for (const SnapshotInfo& info : snapshots_) {
    if (!info.IsActive()) {
      continue;
    }
    const bool isSynced = pendingSnapshots_.count(info.id) == 0;
    synced += isSynced ? 1 : 0;
    entries.push_back(SnapshotEntry{info, isSynced});
  }
  ORVIK_LOG_DEBUG(*this, "Synced snapshots: " << synced << ", out of " << snapshots_.size() << " in total.");
  return entries;
}

void SnapshotManagerClient::DeregisterSnapshotHandler(std::shared_ptr<Handler> handler) {
  const auto found = std::find_if(observers_.begin(), observers_.end(),
                                  [&](const std::shared_ptr<Handler>& held) { return held->IsSame(handler.get()); });
  if (found != observers_.end()) {
    observers_.erase(found);
  }
}

}  // namespace V3
