// The interfaces of the file-system actor that only the actor serves: the
// control interface of the kelsum client and the host layer, the calls the
// actor addresses to itself, the processing of remote updates, the
// metadata-template provider and the entry creator from templates. The
// interfaces it shares with the facade and the file-locking client are in
// FileSystem/Interface/FileSystem.h.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/uuid/uuid.hpp>

#include "Actors/ActorRef.h"
#include "Actors/MethodCallMessage.h"
#include "Common/FileId/FileId.h"
#include "FileSystem/Actor/FileSystemActorRecords.h"
#include "FileSystem/Auth/Interface/ShareAccess.h"
#include "FileSystem/Client/FileMetadataTemplate/ProviderCommon.h"
#include "FileSystem/Interface/FileSystemRecords.h"
#include "Metadata/FileSystemManagerBase.h"
#include "Metadata/FsNotification.h"

struct MetaStoreRemoteUpdate;

/// What the kelsum client and the host layer steer: shares, the online
/// state, mounts and their notifications, purges, the root-point observers
/// and the managers handed over after start.
class FileSystemControl {
 public:
  using Path = boost::filesystem::path;
  using RootPointHandler = std::shared_ptr<EventHandlerBase<const std::string&>>;

  virtual ~FileSystemControl() = default;

  virtual ShareAccess::Access GetAccessData(const FileId& id) const = 0;
  virtual void ShareGranted(const FileId& id, const boost::uuids::uuid& principal) = 0;
  virtual void ShareRevoked(const FileId& id, const boost::uuids::uuid& principal, bool noShareLeft) = 0;
  virtual void SetOnline(bool online) = 0;
  virtual MountOptions GetMountOptions() const = 0;
  virtual void EnableNotifications(const std::string& rootPoint) = 0;
  virtual void ApplyMountOptions(const MountOptions& options) = 0;
  virtual void DisableNotifications(const std::optional<MountError>& error) = 0;
  virtual void SetHostFlag(bool flag) = 0;
  virtual bool GetHostFlag() = 0;
  virtual bool IsVirtualRoot() = 0;
  virtual void PurgeSubtree(const Path& path) = 0;
  /// The subtree of `root`, whose parent is `parentOfRoot`.
  virtual void PurgeSubtreeById(const FileId& root, const FileId& parentOfRoot) = 0;
  /// A handler equal to one registered already is not added again; then
  /// every registered handler hears the current root point.
  virtual void RegisterRootPointObserver(const RootPointHandler& handler) = 0;
  virtual void DeregisterRootPointObserver(const RootPointHandler& handler) = 0;
  /// The preload manager's actor, handed over once after start.
  virtual void InitPinningManager(ActorRefWeak preloadManager) = 0;
  virtual void InitPreHydrationManager(ActorRefWeak preloadManager) = 0;
};

/// Calls the actor sends itself so that they run later, as messages of
/// their own.
class FileSystemSelf {
 public:
  virtual ~FileSystemSelf() = default;

  virtual void ReportEntryMoved(FileSystemManagerBase::MoveEntryParams& params) = 0;
  virtual void ReportEntryRemoved(const FileId& id) = 0;
  virtual void ReviewPinnedEntry(const FileId& id, const FsNotificationType& type) = 0;
  virtual void ReportShareMoved(const FileId& id, const FileId& oldParent, const FileId& newParent) = 0;
  virtual void CheckShareEntry(const FileId& id) = 0;
  /// The periodic reset of the path cache; schedules the next one.
  virtual void InvalidatePathCache() = 0;
  /// Frees the data of removed entries whose release failed before.
  virtual void RetryPendingReleases() = 0;
  /// Reads the directory's entries from the hub again, its failure only
  /// logged: after a drop took its names back to what the hub holds.
  virtual void RereadDirectory(const FileId& directory) = 0;
};

/// Remote updates as the metadata store applied them, one transaction after
/// the other. A burst merges later batches into one; each transaction keeps
/// its bounds in it, since the two halves of a move are told as one only
/// when they are found in the same transaction.
struct RemoteUpdateBatch {
  using Transaction = std::vector<std::shared_ptr<MetaStoreRemoteUpdate>>;

  /// The updates of all its transactions: what the queue counts.
  size_t size() const {
    size_t updates = 0;
    for (const Transaction& transaction : transactions) {
      updates += transaction.size();
    }
    return updates;
  }

  std::vector<Transaction> transactions;
};

/// One batch of remote metadata updates at a time, from the actor's
/// throttled queue of remote updates.
class KeyStoreChangeProcessor {
 public:
  using Batch = RemoteUpdateBatch;

  virtual ~KeyStoreChangeProcessor() = default;
  virtual void ProcessRemoteUpdates(std::shared_ptr<Batch> updates) = 0;
};

/// Makes an entry from a metadata template.
class EntryCreatorFromMetaTemplate {
 public:
  using Path = boost::filesystem::path;

  virtual ~EntryCreatorFromMetaTemplate() = default;
  virtual FileHandle CreateEntryFromMetaTemplate(const Path& path, const FileMetadataTemplate& entryTemplate) = 0;
};
