// How the snapshots actor keeps its tables current: the key store's
// snapshot notifications, the synchroniser's stale-metadata notice, the
// synchronisation operations, and the share list handed to the children.
// The tables show exactly the snapshots that exist and are fully synced; a
// snapshot still being synced keeps whatever it showed before.
#include <ostream>
#include <stop_token>
#include <string>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorEventHandler.h"
#include "Actors/CallAsync.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Utils/Utf8.h"
#include "FileSystem/Client/HostOS.h"
#include "FileSystem/Snapshots/SnapshotsFileSystemActor.h"
#include "MetaStore/Interface/SynchronizerControl.h"

namespace {

using SnapshotHandler = ActorEventHandler<SnapshotObserver, SnapshotObservable::SnapshotEntry>;

bool IsShown(const SnapshotObservable::SnapshotEntry& entry) { return entry.info.IsActive() && entry.synced; }

/// "[", then " <id>" for each identifier, then "]".
struct IdList {
  const std::vector<FileId>& ids;
};

std::ostream& operator<<(std::ostream& out, const IdList& list) {
  out << "[";
  for (const FileId& id : list.ids) {
    out << " " << id;
  }
  return out << "]";
}

}  // namespace

// ---- Registrations --------------------------------------------------------------------------------

void SnapshotsFileSystemActor::RegisterStaleObserver() {
  if (synchronizer_ == nullptr) {
    return;
  }
  staleObserverId_ = AwaitCall(*this, GetCurrentPriority(), synchronizer_, &StaleMetadata::RegisterStaleMetaObserver,
                               GetSelf().lock());
}

void SnapshotsFileSystemActor::UnregisterStaleObserver() {
  if (synchronizer_ == nullptr || staleObserverId_ == 0) {
    return;
  }
  AwaitCall(*this, GetCurrentPriority(), synchronizer_, &StaleMetadata::DeregisterStaleMetaObserver,
            staleObserverId_);
  staleObserverId_ = 0;
}

std::vector<SnapshotsFileSystemActor::SnapshotEntry> SnapshotsFileSystemActor::SubscribeSnapshots() {
  // Handlers are found again by equality, so the actor keeps none.
  std::shared_ptr<SnapshotObservable::Handler> handler =
      std::make_shared<SnapshotHandler>(GetSelf().lock(), &SnapshotObserver::OnSnapshotChanged);
  return AwaitCall(*this, GetCurrentPriority(), keyStore_, &SnapshotObservable::RegisterSnapshotHandler, handler);
}

void SnapshotsFileSystemActor::UnsubscribeSnapshots() {
  std::shared_ptr<SnapshotObservable::Handler> handler =
      std::make_shared<SnapshotHandler>(GetSelf().lock(), &SnapshotObserver::OnSnapshotChanged);
  AwaitCall(*this, GetCurrentPriority(), keyStore_, &SnapshotObservable::DeregisterSnapshotHandler, handler);
}

// ---- The tables -----------------------------------------------------------------------------------

void SnapshotsFileSystemActor::LoadSnapshots(const std::vector<SnapshotEntry>& entries) {
  // The directories that go are not reported: a reload follows a stale
  // view, which the host refreshes as a whole.
  snapshotIdsByName_.clear();
  snapshots_.clear();
  for (const SnapshotEntry& entry : entries) {
    if (IsShown(entry)) {
      AddSnapshot(entry);
    }
  }
  ORVIK_LOG_DEBUG(logger_, "Loaded " << snapshotIdsByName_.size() << " fully synced snapshots. ");
}

void SnapshotsFileSystemActor::ReloadSnapshots() {
  UnsubscribeSnapshots();
  LoadSnapshots(SubscribeSnapshots());
}

void SnapshotsFileSystemActor::AddSnapshot(const SnapshotEntry& entry) {
  SnapshotContext context{entry.info, MakeSnapshotDirEntry(entry.info)};
  const std::string name = context.entry.name;
  snapshots_[entry.info.id] = std::move(context);
  // An earlier name of the same snapshot keeps its key.
  snapshotIdsByName_[Path(Utf8ToLower(name))] = entry.info.id;
  if (hostOS_ != nullptr) {
    hostOS_->NotifyEntryChanged(Path(name), FileId::ReservedId3());
    hostOS_->NotifyMetadataChanged(Path(name));
  }
}

void SnapshotsFileSystemActor::RemoveSnapshot(const SnapshotEntry& entry) {
  const auto known = snapshots_.find(entry.info.id);
  if (known == snapshots_.end()) {
    ORVIK_LOG_WARNING(logger_, "Received notification for non-existing snapshot " << entry.info.id);
    return;
  }
  const std::string name = known->second.entry.name;
  snapshotIdsByName_.erase(Path(Utf8ToLower(name)));
  snapshots_.erase(known);
  if (hostOS_ != nullptr) {
    hostOS_->NotifyEntryRemoved(Path(name), FileId::ReservedId3());
  }
}

// ---- Notifications --------------------------------------------------------------------------------

void SnapshotsFileSystemActor::OnSnapshotChanged(SnapshotEntry entry) {
  if (!entry.info.IsActive()) {
    RemoveSnapshot(entry);
  } else if (entry.synced) {
    AddSnapshot(entry);
  }
}

void SnapshotsFileSystemActor::OnStaleMetadata() { ReloadSnapshots(); }

void SnapshotsFileSystemActor::OnAccessChanged(const ShareAccessList& shares) {
  shares_ = shares;
  for (const auto& [id, context] : snapshots_) {
    if (const ActorRef child = FindFSActor(id)) {
      static_cast<void>(
          MakeQueryCall(*this, GetCurrentPriority(), child, &Auth::AccessChangeObserver::OnAccessChanged, shares_));
    }
  }
}

// ---- Synchronisation ------------------------------------------------------------------------------

const ActorRef& SnapshotsFileSystemActor::RequireSynchronizer() const {
  if (synchronizer_ == nullptr) {
    ORVIK_THROW(InvalidStateException("No metadata synchronizer"));
  }
  return synchronizer_;
}

void SnapshotsFileSystemActor::SynchronizeAndFlush(const std::stop_token& withdrawal) {
  // The pass waits for the hub, for as long as its calls' time-out while the
  // hub does not answer; a caller that gave up must not. The pass goes on.
  const auto pass =
      MakeQueryCall(*this, GetCurrentPriority(), RequireSynchronizer(), &SynchronizerControl::Synchronize);
  if (!AwaitFutureUnlessStopped(*this, pass, withdrawal)) {
    ORVIK_LOG_NOTICE(logger_, "Sync withdrawn while it waited for the metadata's synchronisation.");
    ORVIK_THROW(BlockStore::OperationCanceledException());
  }
  pass->Get(*this);
  AwaitCall(*this, GetCurrentPriority(), keyStore_, &TupleKeyStore::Flush);
}

void SnapshotsFileSystemActor::SyncFolder(const FileId& folder, SyncDirection /*direction*/) {
  ORVIK_LOG_DEBUG(logger_, "Sync requested for folder " << folder << " ...");
  SynchronizeAndFlush();
  ORVIK_LOG_DEBUG(logger_, "Sync completed for folder " << folder);
}

void SnapshotsFileSystemActor::Sync(const std::vector<FileId>& files) {
  ORVIK_LOG_DEBUG(logger_, "Sync requested for " << IdList{files} << " ...");
  SynchronizeAndFlush();
  ORVIK_LOG_DEBUG(logger_, "Sync completed for " << IdList{files});
}

void SnapshotsFileSystemActor::SyncAll() { SyncAll(std::stop_token()); }

void SnapshotsFileSystemActor::SyncAll(const std::stop_token& withdrawal) {
  ORVIK_LOG_NOTICE(logger_, "Sync requested...");
  SynchronizeAndFlush(withdrawal);
  ReloadSnapshots();
  ORVIK_LOG_NOTICE(logger_, "Sync completed.");
}

void SnapshotsFileSystemActor::SuspendSync() {
  AwaitCall(*this, GetCurrentPriority(), RequireSynchronizer(), &SynchronizerControl::SuspendSync);
}

void SnapshotsFileSystemActor::ResumeSync() {
  AwaitCall(*this, GetCurrentPriority(), RequireSynchronizer(), &SynchronizerControl::ResumeSync);
}
