// All snapshots of a kelsum as one read-only tree, served by one resumable
// actor. Its root holds one directory per snapshot that exists and is fully
// synced ("Snapshot <id>", or "Snapshot <id> <name>"); the content below a
// snapshot's directory is served by a child file-system actor over that one
// snapshot, made on first need together with a child file store for it and
// kept until this actor stops. The actor follows the metadata store's
// snapshot notifications and its stale-metadata notices to keep its tables
// current and tells the host of each directory that comes or goes.
//
// The operations live in SnapshotsFileSystemActor.cpp (life cycle, tables,
// children, totals, key-store facet), ...Operations.cpp (the served
// operations) and ...Sync.cpp (notifications and synchronisation).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "Actors/CallableActor.h"
#include "Common/Logging/Logger.h"
#include "ConfigManager/Configurable.h"
#include "FileSystem/Actor/FileSystemActorInterfaces.h"
#include "FileSystem/Actor/FileSystemActorRecords.h"
#include "FileSystem/Auth/Interface/AccessChangeObserver.h"
#include "FileSystem/Interface/FileSystem.h"
#include "FileSystem/Interface/ResolvedPaths.h"
#include "KeyStore/Common/TupleKeyStore.h"
#include "MetaStore/Interface/MetaStoreObserver.h"
#include "MetaStore/Interface/SnapshotManager.h"
#include "MetaStore/Interface/SnapshotRecords.h"
#include "MetaStore/Interface/StaleMetadata.h"

class HostOS;
namespace FileStore {
class FileStoreActor;
}  // namespace FileStore

/// Makes the file-store actor that serves one snapshot (by its id); the
/// caller owns what it returns.
using FileStoreBuilder = std::function<std::unique_ptr<FileStore::FileStoreActor>(uint32_t snapshotId)>;

/// Served by the snapshots actor: the child file-system actor of a snapshot.
class SnapshotActorProvider {
 public:
  virtual ~SnapshotActorProvider() = default;
  /// Made when missing; see SnapshotsFileSystemActor::GetFSActor.
  virtual ActorRef GetFSActor(uint32_t snapshotId) = 0;
};

/// Life cycle: constructed with nothing registered and empty tables; the
/// start registers with the synchroniser for stale metadata (when there is
/// one), subscribes to the key store's snapshot notifications and loads the
/// tables from the list that subscription answers; the stop flushes the key
/// store (a failure only logged), withdraws the subscription and the
/// registration, and stops the children.
///
/// Threading: the actor's own turns only. An operation that awaits a child,
/// the key store or the synchroniser is parked while the actor serves
/// further messages, so the tables may change across an await; a call looks
/// its snapshot up once, before it sends anything.
///
/// Errors: refusals and failed look-ups are thrown inside ExceptionWrapper;
/// what a child, the key store or the synchroniser throws reaches the caller
/// unchanged.
class SnapshotsFileSystemActor
    : public CallableActor<FileSystem, FileSystemControl, Auth::AccessChangeObserver, FileSystemExtended,
                           FileSystemInternal, FileSystemResolvedPaths, MetaStoreObserver, SnapshotObserver,
                           Config::Configurable, StaleMetadataObserver, SnapshotActorProvider>,
      public TupleKeyStore {
 public:
  using Path = boost::filesystem::path;
  using SnapshotEntry = SnapshotObservable::SnapshotEntry;

  /// What the actor keeps of one shown snapshot: the last notification's
  /// record and the entry of its directory.
  struct SnapshotContext {
    SnapshotInfo snapshot;
    FsEntry entry;
  };

  /// The snapshot id of entries that belong to no snapshot (the root).
  static constexpr uint32_t kNoSnapshot = 0xFFFFFFFF;

  /// Copies everything and reads the mount options from `settings`:
  /// "IoTimeout", "WindowsPermissions", "FileLocking",
  /// "DefaultMountPointScheme" and "RootPoint" are required (a missing one
  /// throws InvalidKeyException "Invalid key <name>"), "MountPointLinux"
  /// and "FuseAllowOtherLinux" optional. Sends nothing.
  SnapshotsFileSystemActor(const FileSystemContext& context, const FileSystemParams& params,
                           const FileStoreBuilder& fileStoreBuilder, const ShareAccessList& shares,
                           const Config::SettingList& settings);
  ~SnapshotsFileSystemActor() override;

  // ---- Life cycle ---------------------------------------------------------------------------------
  void OnStart() override;
  void OnStop() override;

  // ---- FileSystem (SnapshotsFileSystemActorOperations.cpp) -----------------------------------------
  FsEntry GetEntry(const Path& path, GetFlags::Type flags) override;
  FsEntry GetEntryById(const FileContext& context) override;
  FileHandle Create(const Path& path, const LockingOptions& locking) override;
  FileHandle Open(const Path& path, DesiredAccess::Type access, const LockingOptions& locking,
                  bool truncate) override;
  size_t Read(const FileContext& context, BasicMutableBuffer* buffer, uint64_t offset) override;
  SharedBytes ReadShared(const FileContext& context, uint64_t offset, uint64_t length) override;
  void Write(const FileContext& context, MemRange data, uint64_t offset) override;
  uint64_t Append(const FileContext& context, MemRange data) override;
  void Close(const FileHandle& handle) override;
  FileHandle CreateLink(const Path& path, const Path& target) override;
  Path ReadLink(const Path& path) override;
  void SetEndOfFile(const Path& path, uint64_t size) override;
  void SetEndOfFileById(const FileContext& context, uint64_t size) override;
  DeleteOutcome Delete(const Path& path) override;
  void ValidateDelete(const Path& path, const FileId& id) override;
  MoveOutcome Move(const Path& source, const Path& destination, bool replace) override;
  FileHandle CreateDir(const Path& path) override;
  DeleteOutcome DeleteDir(const Path& path) override;
  DeleteOutcome DeleteTree(const Path& path) override;
  std::vector<FsEntry> ReadDir(const Path& path) override;
  ReadDirResult ReadDirPartial(const Path& path, Tuple cursor, uint64_t maxCount) override;
  bool IsDirEmpty(const Path& path) override;
  bool FileExists(const Path& path) override;
  bool DirExists(const Path& path) override;
  ListAttrResult ListAttributes(const Path& path) override;
  ListAttrResult ListAttributesById(const FileContext& context) override;
  GetAttrOutcome GetAttribute(const Path& path, const GetAttrParams& params, MutableBuffer* value) override;
  SetAttrResult SetAttribute(const Path& path, const SetAttrParams& params, const MemRange& value) override;
  void ValidateRemoveAttribute(const Path& path) override;
  RemoveAttrOutcome RemoveAttribute(const Path& path, std::string name) override;
  FsSize GetSize() override;
  FsLimits GetLimits() override;
  FileSystemParams GetParams() override;
  FsStats GetStatistics() override;
  void FlushAll() override;
  void Flush(const FileHandle& handle) override;
  PinningOutcome Pin(const Path& path) override;
  PinningOutcome Unpin(const Path& path) override;
  bool IsPinned(const Path& path) override;
  std::vector<FileId> GetPinnedRootIds() override;
  PreHydrationOutcome PreHydrate(const Path& path) override;
  /// FileSystem's and FileSystemInternal's (SnapshotsFileSystemActorSync.cpp).
  void SyncAll(const std::stop_token& withdrawal) override;
  /// FileSystemInternal's: never withdrawn.
  void SyncAll() override;
  void Sync(const std::vector<FileId>& files) override;
  void SyncFolder(const FileId& folder, SyncDirection direction) override;
  bool LockByteRange(const LockFileParams& params) override;
  void UnlockByteRange(const UnlockFileParams& params) override;
  void SetUpdateTime(const Path& path, uint64_t time) override;
  void SetUpdateTimeById(const FileContext& context, uint64_t time) override;
  void SetUnixOwner(const Path& path, const UnixPermissions::Owner& owner) override;
  void SetUnixMode(const Path& path, uint32_t mode) override;
  void SetUnixModeById(const FileId& id, uint32_t mode) override;
  void SuspendSync() override;
  void ResumeSync() override;
  /// The notification counters of every snapshot's child, summed into a
  /// record made fresh for each call; every other counter stays zero.
  const FileSystemPerformance& GetPerformance() override;

  // ---- FileSystemControl --------------------------------------------------------------------------
  /// Asked of the children that exist, newest snapshot first: the first
  /// that knows the id answers. InvalidKeyException when none does.
  ShareAccess::Access GetAccessData(const FileId& id) const override;
  void ShareGranted(const FileId& id, const boost::uuids::uuid& principal) override;
  void ShareRevoked(const FileId& id, const boost::uuids::uuid& principal, bool noShareLeft) override;
  /// The data cache's state: passed to the host as its cache state.
  void SetOnline(bool online) override;
  MountOptions GetMountOptions() const override;
  /// The mount options stay as the construction read them: these three do
  /// nothing.
  void EnableNotifications(const std::string& rootPoint) override;
  void ApplyMountOptions(const MountOptions& options) override;
  void DisableNotifications(const std::optional<MountError>& error) override;
  void SetHostFlag(bool flag) override;
  bool GetHostFlag() override;
  bool IsVirtualRoot() override;
  void PurgeSubtree(const Path& path) override;
  void PurgeSubtreeById(const FileId& root, const FileId& parentOfRoot) override;
  void RegisterRootPointObserver(const RootPointHandler& handler) override;
  void DeregisterRootPointObserver(const RootPointHandler& handler) override;
  void InitPinningManager(ActorRefWeak preloadManager) override;
  void InitPreHydrationManager(ActorRefWeak preloadManager) override;

  // ---- FileSystemExtended -------------------------------------------------------------------------
  Path GetEntryPath(const FileId& id, uint32_t snapshotId) override;
  bool IsInSubtree(const FileId& root, const FileId& id) override;
  FsEntry GetEntryByIdOptionallyDecrypted(const FileContext& context) override;
  FsEntry GetEntryWithParentIdHint(const GetEntryHintParams& params) override;
  std::vector<FsEntryStateRecord> GetEntriesState(const std::vector<Path>& paths) override;
  std::vector<PinnedEntryInfo> GetPinnedRootsInfo() override;
  std::vector<PreHydrationEntryInfo> GetPreHydrationRoots() override;
  FsEntryState::RemoteData GetRemoteUploadState(const Path& path) override;
  std::string GetDirectLink(const Path& path, int32_t kind) override;
  bool IsExternalFile(const Path& path, uint32_t snapshotId) override;

  // ---- FileSystemResolvedPaths --------------------------------------------------------------------
  /// Below a snapshot's directory, the path as that snapshot's own tree
  /// resolves it (its links followed there), which is where the rules of
  /// the kelsum's places apply; the root, a snapshot's directory and a path
  /// under no snapshot come back as given.
  Path GetResolvedPath(const Path& path, bool followLast) override;

  // ---- FileSystemInternal -------------------------------------------------------------------------
  FileId GetEntryId(const Path& path, bool followLink) override;
  FsEntry::Type GetEntryType(const Path& path, bool followLink) override;
  FileId GetEntryParentId(const FileId& id, uint32_t snapshotId) override;
  PreloadDirEntriesResult ReadDirForPinning(const FileId& dir, uint32_t snapshotId) override;
  std::vector<FileId> ReadDirForPrefetch(const FileId& dir, uint32_t count, uint32_t snapshotId) override;
  FsEntryResult GetEncryptedEntry(const FileId& id, uint32_t snapshotId) override;
  PrelockListGen::FilePrelockList ListLockableSiblings(const FileId& file) override;
  PrelockListGen::FilePrelockList GenerateFutureFileIds(uint64_t count) override;
  void ImposePullDataBarrier(const VecFileIds& files) override;
  bool GetFileMetadata(const FileId& id, FileMetadata* metadata) const override;
  void FillOsAttributes(FsEntry* entry) const override;
  bool FillMetadata(FsEntry* entry) const override;
  std::vector<FileId> FilesTheHubMayHold(const std::vector<FileId>& files) override;
  void InvalidateCache(const std::vector<FileId>& files) override;
  void SyncFiles(const std::vector<FileId>& files) override;
  void LocksLost(const std::vector<FileId>& files, const std::vector<uint64_t>& handles) override;

  // ---- Observers (SnapshotsFileSystemActorSync.cpp) ------------------------------------------------
  void OnAccessChanged(const ShareAccessList& shares) override;
  /// No effect: the snapshots do not change by remote updates.
  void OnRemoteUpdates(MetaStoreTransaction transaction) override;
  void OnSnapshotChanged(SnapshotEntry entry) override;
  void OnStaleMetadata() override;
  /// No effect.
  void OnStaleMetadataInvalidated() override;

  // ---- Config::Configurable -----------------------------------------------------------------------
  /// Sent to the child of every shown snapshot (made when missing), not
  /// awaited; children made later get the construction's settings.
  void ApplySettings(const Config::SettingList& settings) override;
  /// The child's of the lowest snapshot id; empty without snapshots.
  Config::EffectiveConfigMap GetSettings() override;
  std::vector<std::pair<std::string, Config::ConfigApplyStatus>> GetExtraSettings() override;

  // ---- SnapshotActorProvider ----------------------------------------------------------------------
  /// The child file-system actor of the snapshot, made (after its file
  /// store) when missing. kNoSnapshot throws InvalidArgumentException
  /// "Cannot get current view actor while in all snapshots mode."; an id
  /// the tables do not hold throws InvalidPathException once its file
  /// store exists.
  ActorRef GetFSActor(uint32_t snapshotId) override;

  // ---- TupleKeyStore, called on the object -------------------------------------------------------
  /// Throws AssertionFailedException "CreateWriteBatch in snapshot mode".
  std::shared_ptr<TupleWriteBatch> CreateWriteBatch() const override;
  /// Throws AssertionFailedException "Commit in snapshot mode".
  void Commit(std::shared_ptr<TupleWriteBatch> batch) override;
  /// The key store's, awaited at priority 0; only on the actor's own turn.
  std::unique_ptr<IteratorBase<ConstTuple>> GetIterator(const KeyRangeQuery& query) const override;
  void Flush() override;

  // ---- Entries of the tree's own ----------------------------------------------------------------
  /// The directory of a snapshot: id and link FileId::ReservedId3(), named
  /// by SnapshotTree::MakeDirName, both times the snapshot's.
  static FsEntry MakeSnapshotDirEntry(const SnapshotInfo& snapshot);
  /// Both times those of the highest-id snapshot, 0 without snapshots.
  FsEntry MakeRootEntry() const;

 private:
  // ---- Tables and children (SnapshotsFileSystemActor.cpp) ----
  /// InvalidPathException (the key as extra) for a key without a context.
  const SnapshotContext& GetSnapshotContext(const Path& key) const;
  /// InvalidPathException (the id as extra) for an id without a context.
  FsEntry GetSnapshotEntry(uint32_t snapshotId) const;
  /// The child of the id the key maps to; InvalidPathException for an
  /// unknown key.
  ActorRef GetFSActor(const Path& key);
  /// The existing child, or null.
  ActorRef FindFSActor(uint32_t snapshotId) const;
  ActorRef GetFileStoreActor(uint32_t snapshotId);
  std::vector<FsEntry> ListSnapshotDirs() const;

  // ---- Notifications (SnapshotsFileSystemActorSync.cpp) ----
  void RegisterStaleObserver();
  void UnregisterStaleObserver();
  std::vector<SnapshotEntry> SubscribeSnapshots();
  void UnsubscribeSnapshots();
  void LoadSnapshots(const std::vector<SnapshotEntry>& entries);
  void ReloadSnapshots();
  void AddSnapshot(const SnapshotEntry& entry);
  void RemoveSnapshot(const SnapshotEntry& entry);
  /// The synchroniser; InvalidStateException when the context has none.
  const ActorRef& RequireSynchronizer() const;
  /// Synchronise, then flush the key store; a withdrawal ends the wait for
  /// the pass (OperationCanceledException), and the pass goes on alone.
  void SynchronizeAndFlush(const std::stop_token& withdrawal = {});

  // ---- Members, in the order of their construction ----
  Logger logger_{"SnapshotsFileSystem"};
  const FileSystemContext context_;
  const ActorRef keyStore_;
  const ActorRef synchronizer_;
  const std::shared_ptr<HostOS> hostOS_;
  FileSystemPerformance performance_;
  bool hostFlag_ = true;
  const FileSystemParams params_;
  const FileStoreBuilder fileStoreBuilder_;
  /// Lower-cased directory name → snapshot id; may hold a snapshot's
  /// earlier names too.
  std::map<Path, uint32_t> snapshotIdsByName_;
  /// Snapshot id → what is shown of it, ascending id.
  std::map<uint32_t, SnapshotContext> snapshots_;
  ShareAccessList shares_;
  const Config::SettingList settings_;
  const FsSize size_{};
  const FsLimits limits_{};
  MountOptions mountOptions_;
  uint32_t staleObserverId_ = 0;
};
