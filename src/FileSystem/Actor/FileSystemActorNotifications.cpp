// Observers, remote updates and change notifications: what changes around
// the actor (remote metadata updates, evictions, stale metadata, the data
// cache's events, the heartbeat) keeps its derived state current and turns
// into notifications for the host. Remote updates are not processed in the
// call that brings them: each batch goes through the actor's remote-update
// queue and is processed later as a call of its own, one batch at a time.
#include "FileSystem/Actor/FileSystemActor.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "Actors/ActorCall.h"
#include "Actors/CallAsync.h"
#include "BlockStore/CacheAdapter/CacheControl.h"
#include "BlockStore/Pipeline/MemCache/MemCacheBlockStore.h"
#include "DevSupport/DebugPointManager.h"
#include "BlockStore/Pipeline/Prefetching/PrefetchTypes.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "FileSystem/Actor/AttributeNotifications.h"
#include "FileSystem/Actor/FileSystemActorErrors.h"
#include "FileSystem/Client/DirtyPathsCache.h"
#include "FileSystem/Client/FileSystemHelper.h"
#include "FileSystem/Client/HostOS.h"
#include "FileSystem/Client/OsNotificationDispatcher.h"
#include "FileSystem/Client/PathManager.h"
#include "FileSystem/Client/PathResolver.h"
#include "FileSystem/Client/SharesNotificationHandler.h"
#include "FileSystem/Pinning/PinningManager.h"
#include "Metadata/FileSystemManagerCommon.h"
#include "Metadata/KvHelpers/FileMetadataKvHelper.h"
#include "Metadata/KvHelpers/KvParse.h"
#include "Metadata/KvHelpers/NodeKvHelper.h"
#include "Metadata/KvHelpers/StatsKvHelper.h"
#include "Metadata/MetadataQuery.h"
#include "Metadata/MoveCycleGuard.h"
#include "Metadata/RawFileSystemManagerCommon.h"

namespace {

constexpr const char* kDataCacheName = "DataCache";

/// The keys beginning with the two one-byte elements.
TupleRange PrefixRange(uint8_t first, uint8_t second) {
  Tuple prefix;
  prefix.AppendCompact(TupleElement(first));
  prefix.AppendCompact(TupleElement(second));
  const MutableBufferPair bounds = KvPrefixRange(prefix);
  return TupleRange(bounds.first.GetRange(), bounds.second.GetRange());
}

bool IsCounter(FsNotificationType type) {
  switch (type) {
    case FsNotificationType::DataSizeChanged:
    case FsNotificationType::EntriesNumberChanged:
    case FsNotificationType::UsedStorageChanged:
    case FsNotificationType::ExternalFilesSizeChanged:
    case FsNotificationType::ExternalFilesCountChanged:
      return true;
    default:
      return false;
  }
}

bool IsPathNotification(FsNotificationType type) {
  return type == FsNotificationType::PathChanged || type == FsNotificationType::PathMoved ||
         type == FsNotificationType::PathDel;
}

/// A record put again with the value it held: nothing changed. The metadata
/// cache reports the records it fetches as such puts, and a host told of
/// them reads the entry again, which fetches it again: dropped, they end
/// that round.
bool IsUnchangedPut(const MetaStoreRemoteUpdate& update) {
  if (update.operation != UpdateOperation::Put || !update.value.has_value() || !update.previousValue.has_value()) {
    return false;
  }
  const MemRange now = update.value->GetRange();
  const MemRange before = update.previousValue->GetRange();
  return now.Size() == before.Size() && std::memcmp(now.Data(), before.Data(), now.Size()) == 0;
}

/// The notifications that may change what a pinned tree holds: new data,
/// a moved or deleted entry, and on the current formats an entry that
/// appeared at a path.
bool ReviewsPins(FsNotificationType type) {
  switch (type) {
    case FsNotificationType::Metadata:
    case FsNotificationType::PathMoved:
    case FsNotificationType::FileIdDeleted:
      return true;
    case FsNotificationType::PathChanged:
      return GetKelsumContext().GetKelsumVersion() >= KelsumVersion::V4;
    default:
      return false;
  }
}

/// Types 0 to 4 are what the host hears of.
bool ReachesHost(FsNotificationType type) { return static_cast<uint8_t>(type) <= 4; }

/// The components of a root point as the host names them: its path
/// elements in order, without the root directory or empty elements.
std::vector<std::string> PathComponents(const std::string& rootPoint) {
  std::vector<std::string> components;
  for (const boost::filesystem::path& element : boost::filesystem::path(rootPoint)) {
    const std::string text = element.string();
    if (!text.empty() && text != "/" && text != ".") {
      components.push_back(text);
    }
  }
  return components;
}

}  // namespace

// ---- Forwarding operations ---------------------------------------------------------------------

FileSystemActor::Path FileSystemActor::ReadLink(const FileSystemActor::Path& path) {
  return fsHelper_->ReadLinkChecked(path);
}

ShareAccess::Access FileSystemActor::GetAccessData(const FileId& id) const {
  ORVIK_DEBUG_POINT("FileSystem.GetAccessData.Begin");
  try {
    return fsHelper_->GetAccessData(id);
  } catch (const InvalidKeyException&) {
    // No parent link under the id: it is an entry's own id, which the
    // operations by id take as well; its link holds the keys.
  }
  const FsEntry entry = pathManager_->GetEntryById(id);
  if (FileId(entry.linkId) == id) {
    ORVIK_THROW(InvalidKeyException("Invalid key."), id);
  }
  return fsHelper_->GetAccessData(FileId(entry.linkId));
}

void FileSystemActor::ShareGranted(const FileId& id, const boost::uuids::uuid& principal) {
  fsManager_->ShareGranted(id, principal);
}

void FileSystemActor::ShareRevoked(const FileId& id, const boost::uuids::uuid& principal, bool noShareLeft) {
  fsManager_->ShareRevoked(id, principal, noShareLeft);
}

bool FileSystemActor::IsVirtualRoot() { return pathManager_->IsVirtualTreeActive(); }

// ---- Mounts and the switch of notifications ------------------------------------------------------

void FileSystemActor::CheckRootPoint(const std::string& rootPoint) {
  try {
    static_cast<void>(pathManager_->GetEntry(Path(rootPoint), kQueryPathFollowLink));
  } catch (const InvalidPathException&) {
    ORVIK_LOG_WARNING(logger_, "Root point not found: " << rootPoint);
  }
}

void FileSystemActor::EnableNotifications(const std::string& rootPoint) {
  if (hostOS_ != nullptr && rootPoint != mountOptions_.rootPoint) {
    // The host shows the tree from the root point: it learns the new root's
    // components, then the old one's.
    hostOS_->NotifyTreeChanged(PathComponents(rootPoint), PathComponents(mountOptions_.rootPoint));
  }
  mountOptions_.rootPoint = rootPoint;
  CheckRootPoint(rootPoint);
  ORVIK_LOG_INFO(logger_, "Enabling filesystem notifications");
  if (notifications_ != nullptr) {
    notifications_->SetRootPoint(rootPoint);
    notifications_->SetEnabled(true);
  }
  mountChangeFlags_ = 0;
  // Copies: a handler may register or deregister while it is told.
  const std::vector<RootPointHandler> observers = rootPointObservers_;
  for (const RootPointHandler& observer : observers) {
    observer->Handle(rootPoint);
  }
}

void FileSystemActor::ApplyMountOptions(const MountOptions& options) {
  pendingMountOptions_ = options;
  pendingMountOptions_->rootPoint = mountOptions_.rootPoint;
  savedMountOptions_ = mountOptions_;
  mountError_.reset();
  pinningManager_->ResumeAfterMount();
  SwitchMountedStages(true);
}

void FileSystemActor::DisableNotifications(const std::optional<MountError>& error) {
  if (notifications_ != nullptr && notifications_->IsEnabled()) {
    ORVIK_LOG_INFO(logger_, "Disabling filesystem notifications");
    notifications_->SetEnabled(false);
  }
  pendingMountOptions_.reset();
  savedMountOptions_.reset();
  mountError_ = error;
  pinningManager_->PauseForUnmount();
  SwitchMountedStages(false);
}

void FileSystemActor::SwitchMountedStages(bool on) {
  AwaitCall(*this, GetCurrentPriority(), fileStore_, &BlockStore::PrefetcherControl::SetEnabled, on);
  AwaitCall(*this, GetCurrentPriority(), fileStore_, &BlockStore::MemCacheControl::SetEnabled, on);
}

// ---- Remote updates ------------------------------------------------------------------------------

void FileSystemActor::StartRemoteUpdateQueue() {
  // A queue left from an earlier start goes with the batches it holds.
  remoteUpdates_ = std::make_unique<RemoteUpdateQueue>(
      *this, GetSelf().lock(), &KeyStoreChangeProcessor::ProcessRemoteUpdates, 1, kMaxQueuedRemoteUpdateBatches,
      [](Batch& earlier, Batch&& later) {
        earlier.transactions.insert(earlier.transactions.end(), std::make_move_iterator(later.transactions.begin()),
                                    std::make_move_iterator(later.transactions.end()));
      },
      logger_, "a batch of remote updates", kMaxQueuedRemoteUpdates);
  attributeNotifications_ = std::make_unique<AttributeNotifications>(*this, *attributeHelper_, params_.nodeNumber);
}

void FileSystemActor::StopRemoteUpdateQueue() noexcept {
  if (remoteUpdates_ != nullptr) {
    remoteUpdates_->Stop();
    // The queue holds a reference to this very actor: kept past the stop, it
    // would keep the actor, and every store and session it refers to, alive
    // for the rest of the process. Answers still in flight find no queue
    // and are only consumed; a batch that arrives later is refused.
    remoteUpdates_.reset();
  }
}

AsyncMethodThrottlerStats FileSystemActor::RemoteUpdateQueueStats() const {
  return remoteUpdates_ != nullptr ? remoteUpdates_->GetStats() : AsyncMethodThrottlerStats{};
}

OsNotificationStats FileSystemActor::NotificationStats() const {
  return notifications_ != nullptr ? notifications_->GetStatistics() : OsNotificationStats{};
}

void FileSystemActor::OnRemoteUpdates(FileSystemActor::MetaStoreTransaction transaction) {
  if (remoteUpdates_ == nullptr) {
    ORVIK_THROW(ActorStoppedException());
  }
  std::erase_if(transaction,
                [](const std::shared_ptr<MetaStoreRemoteUpdate>& update) { return IsUnchangedPut(*update); });
  if (transaction.empty()) {
    return;
  }
  TakeCounters(transaction);
  // A creation takes its directory from the path cache; a directory the hub
  // deleted, moved or replaced must not be taken from there once the change
  // is in the store, so the cache goes on arrival, not when the queued
  // batch is processed. New records alone leave cached paths as they are,
  // but for those that found an entry by another spelling of a name: the
  // new record may be of the spelling itself, which such a path reaches
  // from now on.
  if (std::any_of(transaction.begin(), transaction.end(), [](const std::shared_ptr<MetaStoreRemoteUpdate>& update) {
        return update->operation != UpdateOperation::Put || update->previousValue.has_value();
      })) {
    pathManager_->ClearPathCache();
  } else {
    pathManager_->DropOtherSpellings();
  }
  // Noted on arrival, before earlier batches still queued are processed:
  // their entries below a deleted directory then raise no deletion each.
  if (auto* manager = dynamic_cast<FileSystemManagerCommon*>(fsManager_.get())) {
    manager->CollectInFlightDeletions(transaction, &inFlightDirectoryDeletions_);
  }
  auto batch = std::make_unique<Batch>();
  batch->transactions.push_back(std::move(transaction));
  // Passed by every batch that enters the queue: with the passes of
  // "FileSystem.ProcessRemoteUpdates", a test tells how many were merged.
  ORVIK_DEBUG_POINT("FileSystem.RemoteUpdatesArrived");
  remoteUpdates_->Async(batch);
  // Holding the answer back is what slows the sender down; nothing of this
  // actor is touched after the wait, which a stop may end.
  remoteUpdates_->AwaitRoom();
}

// The kelsum's counters are taken on arrival, in the order the store tells
// of them, not when their queued batch is processed: a size asked for after
// the pass that pulled them (a sync's) finds them, however many batches
// still wait, and a batch processed late must not set back a newer count.
void FileSystemActor::TakeCounters(const MetaStoreTransaction& transaction) {
  std::vector<std::shared_ptr<MetaStoreRemoteUpdate>> counters;
  std::copy_if(
      transaction.begin(), transaction.end(), std::back_inserter(counters),
      [](const std::shared_ptr<MetaStoreRemoteUpdate>& update) { return StatsKvHelper::IsCounterKey(update->key); });
  if (counters.empty()) {
    return;
  }
  for (const std::unique_ptr<FsNotification>& notification : fsManager_->GetNotifications(counters, nullptr)) {
    if (!IsCounter(notification->GetType())) {
      continue;
    }
    const uint64_t value = static_cast<const CounterNotification&>(*notification).value;
    switch (notification->GetType()) {
      case FsNotificationType::DataSizeChanged:
        fsHelper_->SetDataSize(value);
        break;
      case FsNotificationType::EntriesNumberChanged:
        fsHelper_->SetEntries(value);
        break;
      case FsNotificationType::UsedStorageChanged:
        fsHelper_->SetUsedStorage(value);
        break;
      case FsNotificationType::ExternalFilesSizeChanged:
        fsHelper_->SetExternalFilesSize(value);
        break;
      default:
        fsHelper_->SetExternalFilesCount(value);
        break;
    }
  }
}

void FileSystemActor::ProcessRemoteUpdates(std::shared_ptr<FileSystemActor::Batch> updates) {
  if (updates == nullptr) {
    return;
  }
  ORVIK_DEBUG_POINT("FileSystem.ProcessRemoteUpdates");
  largestRemoteBatch_ = std::max<uint64_t>(largestRemoteBatch_, updates->size());
  // A merged batch is its transactions one after the other, each processed
  // as the batch it came as: a move is found within its own transaction,
  // whatever came before it.
  for (Batch::Transaction& transaction : updates->transactions) {
    // A stop under way has taken the observer registration back: the rest
    // of the batch is dropped.
    if (metaStoreObserverIds_.empty()) {
      return;
    }
    ProcessRemoteTransaction(transaction);
  }
}

void FileSystemActor::ProcessRemoteTransaction(Batch::Transaction& updates) {
  TakeBackLoopingMoves(updates);
  std::vector<std::unique_ptr<FsNotification>> notifications = attributeNotifications_->Make(updates);
  for (std::unique_ptr<FsNotification>& path : fsManager_->GetNotifications(updates, &inFlightDirectoryDeletions_)) {
    notifications.push_back(std::move(path));
  }
  for (std::unique_ptr<FsNotification>& notification : notifications) {
    if (metaStoreObserverIds_.empty()) {
      return;
    }
    OnFsNotification(std::move(notification));
  }
}

void FileSystemActor::TakeBackLoopingMoves(const Batch::Transaction& updates) {
  // A stop under way has taken the observer registration back: nothing
  // more is written for the batch.
  if (moveGuard_ == nullptr || metaStoreObserverIds_.empty()) {
    return;
  }
  try {
    // The guard reads the store as it is now, so a loop that later updates
    // of a merged batch have opened again is left alone.
    if (moveGuard_->OnRemoteTransaction(updates) != 0) {
      pathManager_->ClearPathCache();
    }
  } catch (const KeyValueParseException& error) {
    // The batch's notifications still go out; the record stays as it came.
    pathManager_->ClearPathCache();
    ORVIK_LOG_WARNING(logger_, "A remote move could not be checked for a loop of directories: " << error.what());
  }
}

void FileSystemActor::OnFsNotification(std::unique_ptr<FsNotification> notification) {
  const FsNotificationType type = notification->GetType();
  // Taken when their batch arrived (TakeCounters).
  if (IsCounter(type)) {
    return;
  }
  if (ReviewsPins(type) && !pinningManager_->GetPinnedRootIds().empty()) {
    // Examined in a call of its own: the review awaits other actors, and
    // the notification goes on to the host meanwhile.
    static_cast<void>(MakeQueryCall(*this, GetCurrentPriority(), GetSelf().lock(),
                                    &FileSystemSelf::ReviewPinnedEntry,
                                    static_cast<const FileNotification&>(*notification).GetFileId(), type));
  }
  if (IsPathNotification(type)) {
    pathManager_->ClearPathCache();
    if (dirtyPaths_ != nullptr) {
      dirtyPaths_->OnFsNotification(*notification);
    }
  }
  if (type == FsNotificationType::PathMoved || type == FsNotificationType::PathDel) {
    FollowShareChange(*notification);
  }
  if (ReachesHost(type) && notifications_ != nullptr) {
    notifications_->Async(std::move(notification));
  }
}

void FileSystemActor::ProcessFsNotification(FsNotificationParcel notification) {
  if (notifications_ != nullptr) {
    notifications_->Process(notification.Take());
  }
}

// ---- Evictions, the data cache, the heartbeat ------------------------------------------------------

void FileSystemActor::OnRangeEvicted(const TupleRange& range) {
  const ConstTuple begin(range.start.GetRange());
  const ConstTuple end(range.end.GetRange());
  // Registered for the formats with node records only.
  if (nodeHelper_ != nullptr && (nodeHelper_->IsMetadataKey(begin) || nodeHelper_->IsMetadataKey(end))) {
    // The begin key names the entry even when only the end key is one of
    // its records.
    const FileId id = fileMetadataHelper_->GetNodeId(begin);
    if (hostOS_ != nullptr) {
      hostOS_->NotifyEntryEvicted(id);
    }
    if (dirtyPaths_ != nullptr) {
      dirtyPaths_->UpdatePath(id);
    }
    return;
  }
  if (KvKeyIsKind40(begin)) {
    pathManager_->ClearPathCache();
  }
}

void FileSystemActor::OnFileDirty(const FileId& id) {
  if (dirtyPaths_ != nullptr) {
    dirtyPaths_->OnFileDirty(id);
  }
}

void FileSystemActor::OnFileClean(const FileId& id) {
  if (dirtyPaths_ != nullptr) {
    dirtyPaths_->OnFileClean(id);
  }
}

void FileSystemActor::OnHeartbeat(bool connected) {
  if (hostOS_ != nullptr) {
    hostOS_->OnHeartbeatStateChanged(connected);
  }
  // A drop of what lost locks left that failed keeps every push from the hub
  // until it commits: it is tried again while the node lives.
  lockedChanges_->Tend(connected);
}

// ---- Stale metadata --------------------------------------------------------------------------------

std::vector<TupleRange> FileSystemActor::GetMetadataRanges() {
  return {PrefixRange(4, 2), PrefixRange(4, 1), PrefixRange(0, 5)};
}

void FileSystemActor::RefreshMetadataRanges(const std::vector<TupleRange>& ranges) {
  if (GetKelsumContext().GetKelsumVersion() < KelsumVersion::V4 || !IsLiveFileSystem()) {
    return;
  }
  ORVIK_LOG_NOTICE(logger_, "Refreshing metadata ranges.");
  for (const TupleRange& range : ranges) {
    AwaitCall(*this, GetCurrentPriority(), metaStore_, &MetaStoreCacheControl::FetchRange, range);
  }
}

void FileSystemActor::PinMetadataRanges() {
  if (GetKelsumContext().GetKelsumVersion() < KelsumVersion::V4 || !IsLiveFileSystem()) {
    return;
  }
  const std::vector<TupleRange> ranges = GetMetadataRanges();
  RefreshMetadataRanges(ranges);
  AwaitCall(*this, GetCurrentPriority(), metaStore_, &MetaStoreCacheControl::PinRanges, ranges,
            MetaStorePinType::HardPin);
}

void FileSystemActor::UnpinAllData() {
  // Without a data cache there is nothing pinned to let go.
  if (const ActorRef dataCache = FindActor(kDataCacheName)) {
    AwaitCall(*this, GetCurrentPriority(), dataCache, &BlockStore::CacheControl::UnpinAll);
  }
}

void FileSystemActor::OnStaleMetadata() {
  ORVIK_LOG_NOTICE(logger_, "Detected stale metadata in file index. Unpinning all data...");
  // No pin may fetch from the stale metadata until it has been invalidated:
  // the mark holds the preloaders until OnStaleMetadataInvalidated.
  pinningManager_->OnFullSyncStarted();
  UnpinAllData();
  ORVIK_LOG_NOTICE(logger_, "Unpinned all pinned data.");
}

void FileSystemActor::OnStaleMetadataInvalidated() {
  if (GetKelsumContext().GetKelsumVersion() < KelsumVersion::V4) {
    ORVIK_LOG_NOTICE(logger_, "Cleared stale metadata from file index.");
    pinningManager_->OnFullSyncFinished();
    return;
  }
  // Two invalidations must not interleave across the awaits below.
  singleOperation_.AwaitBegin();
  std::exception_ptr failure;
  try {
    // One already under way unpins and repins for this one too.
    if (!pinningManager_->IsFullSyncRunning()) {
      ORVIK_LOG_NOTICE(logger_, "Received all metadata invalidated notification. Unpinning all data...");
      pinningManager_->OnFullSyncStarted();
      UnpinAllData();
      ORVIK_LOG_NOTICE(logger_, "Unpinned all pinned data.");
      pinningManager_->OnFullSyncFinished();
      RefreshMetadataRanges(GetMetadataRanges());
      if (hostOS_ != nullptr) {
        hostOS_->NotifyAllInvalidated();
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  singleOperation_.End();
  if (failure) {
    std::rethrow_exception(failure);
  }
}

// ---- Pinned data -------------------------------------------------------------------------------------

std::vector<FileId> FileSystemActor::PinKeysOf(const FileId& id) const {
  // Below format 4 an entry has one id, which names its link too.
  if (nodeHelper_ == nullptr) {
    return {id};
  }
  std::vector<FileId> keys;
  for (const std::unique_ptr<IteratorBase<ConstTuple>> records =
           GetIterator(MakeMetadataQuery(nodeHelper_->MakeNodeRange(id)));
       records->IsValid(); records->MoveNext()) {
    const ConstTuple key = records->GetKey();
    if (KvIsNodeKeyOfKind(key, NodeKvHelper::kLinkRecordKind) && key.Size() == 4) {
      keys.emplace_back(KvElementAt(key, 3).GetVersion());
    }
  }
  if (keys.empty()) {
    keys.push_back(id);
  }
  return keys;
}

void FileSystemActor::ReviewPinnedEntry(const FileId& id, const FsNotificationType& type) {
  if (pinningManager_->GetPinnedRootIds().empty()) {
    return;
  }
  const bool current = GetKelsumContext().GetKelsumVersion() >= KelsumVersion::V4;
  if (type == FsNotificationType::Metadata && current) {
    // The stale blocks leave the data cache first, or the pin would find
    // them still there and fetch nothing new.
    AwaitPendingInvalidations();
  }
  if (type == FsNotificationType::FileIdDeleted) {
    DropDeletedPinnedRoots();
  }
  for (const FileId& key : PinKeysOf(id)) {
    switch (type) {
      case FsNotificationType::PathChanged:
        if (current) {
          pinningManager_->OnFsPathChanged(key);
        }
        break;
      case FsNotificationType::FileIdDeleted:
        pinningManager_->OnFsEntryDeleted(key);
        break;
      case FsNotificationType::PathMoved:
        pinningManager_->OnFsPathMoved(key);
        break;
      case FsNotificationType::Metadata:
        pinningManager_->OnFsEntryChanged(key);
        break;
      default:
        return;
    }
  }
}

void FileSystemActor::DropDeletedPinnedRoots() {
  // A deletion names the entry by its node's id, whose records are gone by
  // now; the pinning manager knows a root by its link. A root whose link has
  // no parent any more was deleted with it.
  for (const FileId& root : pinningManager_->GetPinnedRootIds()) {
    FileId parent;
    FsEntry::Type type = FsEntry::Type::None;
    if (!root.IsRoot() && !rawManager_->TryGetParent(root, &parent, &type)) {
      pinningManager_->OnFsEntryDeleted(root);
    }
  }
}

void FileSystemActor::OnFileInvalidated(const FileId& id) {
  // The current formats learn of changed data from the metadata of the
  // entry (ReviewPinnedEntry); the oldest one only from the data cache.
  if (GetKelsumContext().GetKelsumVersion() < KelsumVersion::V4) {
    pinningManager_->OnFsEntryChanged(id);
  }
}

void FileSystemActor::RepinAll() {
  if (!pinningManager_->GetPinnedRootIds().empty()) {
    pinningManager_->RepinAll();
  }
}

// ---- Moves and deletions of shared directories --------------------------------------------------

std::optional<FileId> FileSystemActor::ShareTreeIdOf(const FileId& id, bool* rootGone) {
  *rootGone = false;
  for (const ShareAccess& share : pathManager_->GetShares()) {
    FileId link = share.rootId;
    for (int depth = 0; depth < kMaxShareDepth; ++depth) {
      FileId parent;
      FileId file;
      if (!rawManager_->ReadParentLink(link, &parent, KvValueOutputs{.fileId = &file}, nullptr)) {
        // No record: the kelsum's root, or the share's root is gone.
        *rootGone = *rootGone || depth == 0;
        break;
      }
      if ((file.IsNil() ? link : file) == id) {
        return link;
      }
      if (parent == link) {
        break;
      }
      link = parent;
    }
  }
  return std::nullopt;
}

void FileSystemActor::FollowShareChange(const FsNotification& notification) {
  if (!pathManager_->IsVirtualTreeActive()) {
    return;
  }
  // A remote change names the entry by its node's id, the tree knows a share
  // root and the directories above it by their links' ids: the handler is
  // asked with the tree's id.
  const FileId id = static_cast<const FileNotification&>(notification).GetFileId();
  bool rootGone = false;
  const FileId treeId = ShareTreeIdOf(id, &rootGone).value_or(id);
  const ActorRef self = GetSelf().lock();
  if (notification.GetType() == FsNotificationType::PathMoved) {
    const auto& moved = static_cast<const PathMovedNotification&>(notification);
    const PathMovedNotification asTree(treeId, moved.name, moved.entryType, moved.newParent, moved.oldParent);
    if (sharesHandler_->IsShareNotification(asTree)) {
      static_cast<void>(MakeQueryCall(*this, GetCurrentPriority(), self, &FileSystemSelf::ReportShareMoved, treeId,
                                      moved.newParent, moved.oldParent));
    }
    return;
  }
  const auto& deleted = static_cast<const PathDelNotification&>(notification);
  const PathDelNotification asTree(treeId, deleted.parent, deleted.name, deleted.entryType);
  // A deleted share root's own record is gone before its id can be told.
  if (rootGone || sharesHandler_->IsShareNotification(asTree)) {
    static_cast<void>(MakeQueryCall(*this, GetCurrentPriority(), self, &FileSystemSelf::CheckShareEntry, treeId));
  }
}

void FileSystemActor::ReportShareMoved(const FileId& id, const FileId& newParent, const FileId& oldParent) {
  sharesRootPoint_ = Path(mountOptions_.rootPoint);
  sharesHandler_->OnRemoteUpdatesShareMoved(id, newParent, oldParent);
}

void FileSystemActor::CheckShareEntry(const FileId& id) {
  // A deleted shared directory or directory of the tree has no parent link
  // any more: the tree is built again without it. One still linked was
  // re-created or restored meanwhile and stays where the tree has it.
  FileId parent;
  FsEntry::Type type = FsEntry::Type::None;
  if (rawManager_->TryGetParent(id, &parent, &type)) {
    return;
  }
  sharesRootPoint_ = Path(mountOptions_.rootPoint);
  sharesHandler_->ScheduleReload();
}

// ---- Conflicts -------------------------------------------------------------------------------------

// The metadata store asks its registered strategy while it synchronises, so
// the strategy answers from the start: through the kelsum format's resolver.
std::vector<TransactionUpdates> FileSystemActor::ResolveConflict(
    const TransactionConflictsProvider& conflicts) const {
  return conflicts_->ResolveConflict(conflicts);
}

FileSystemActor::KeyFilter FileSystemActor::GetKeyFilter() { return conflicts_->GetKeyFilter(); }
