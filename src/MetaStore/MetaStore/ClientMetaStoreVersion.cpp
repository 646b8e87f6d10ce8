/*
 * Update sets are treated by their origin: sets made on this node take the base class's deletion
 * pass, while all others are edited in place, entry by entry. Both the start time and the mTime
 * test read the sync time of the stage found below, so ConnectStages has to run before LoadOurTime
 * and before such a set is processed.
 */
#include "MetaStore/MetaStore/ClientMetaStoreVersion.h"

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "MetaStore/Common/VersionState.h"

namespace {

bool IsMaterialisedRemoteDeletion(MetaStoreUpdates::UpdateOrigin origin, const MetaStoreUpdate& update) {
  return origin == MetaStoreUpdates::UpdateOrigin::RemoteTime &&
         update.GetKey().GetIndexId() <= VersionSpace::kLastVersionedIndex && IsVerDeleted(update.GetValue());
}

}  // namespace

ClientMetaStoreVersion::ClientMetaStoreVersion(const Logger& parent, NodeId nodeId)
    : MetaStoreVersion(parent, nodeId, false) {}

void ClientMetaStoreVersion::ConnectStages() {
  MetaStoreVersion::ConnectStages();
  synchronizerTime_ = FindStage<MetaStoreSynchronizerTime>(GetLowerStage());
}

MetaStoreSynchronizerTime& ClientMetaStoreVersion::RequireSynchronizerTime() const {
  if (synchronizerTime_ == nullptr) {
    ORVIK_THROW(InternalErrorException("The client version stage has no synchroniser below it."));
  }
  return *synchronizerTime_;
}

void ClientMetaStoreVersion::LoadOurTime() {
  MetaStoreVersion::LoadOurTime();
  const Version remote = RequireSynchronizerTime().GetSyncTime();
  // The time is only raised: a stored 7 with a remote 9 becomes 9, while a stored 9 with a remote
  // 7 stays 9.
  if (GetOurTime() < remote) {
    SetOurTime(remote);
  }
}

void ClientMetaStoreVersion::CreateDeletionRecords(const std::vector<MetaStoreUpdates*>& updates) {
  for (MetaStoreUpdates* set : updates) {
    const auto origin = set->GetOrigin();
    if (origin == MetaStoreUpdates::UpdateOrigin::Local ||
        origin == MetaStoreUpdates::UpdateOrigin::ConflictResolution) {
      CreateDeletionRecordsFor(*set);
    } else {
      ProcessRemoteUpdates(*set);
    }
  }
}

void ClientMetaStoreVersion::ProcessRemoteUpdates(MetaStoreUpdates& updates) {
  const auto origin = updates.GetOrigin();
  // The erase has to come before the loop, because the loop overwrites the very value that the
  // deletion test reads.
  updates.EraseIf([origin](const MetaStoreUpdate& update) {
    return IsMaterialisedRemoteDeletion(origin, update) && !update.GetPreviousValue();
  });
  for (MetaStoreUpdate& update : updates) {
    if (IsMaterialisedRemoteDeletion(origin, update)) {
      update.GetValue() = BoxedValue();
      update.SetOperation(UpdateOperation::Delete);
      continue;
    }
    const std::optional<Version> mTime = update.GetValue().GetThirdElement();
    if (!mTime) {
      continue;
    }
    // An own mTime equal to the sync time is kept: with a sync time of 50, an own 49 is cleared
    // and an own 50 stays.
    if (mTime->GetNodeId() != GetNodeId() || *mTime < RequireSynchronizerTime().GetSyncTime()) {
      update.GetValue().ClearThirdElement();
    }
  }
}
