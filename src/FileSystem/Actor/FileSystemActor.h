// The file system of one linked kelsum as one resumable actor, hosted as
// "FileSystem". Every file-system operation of the client reaches it as a
// method call on one of the interfaces it serves and runs on the actor's
// private stack; an operation that awaits another actor suspends while the
// actor serves further messages, so operations re-read members after each
// await. The actor owns the kelsum's metadata machinery of its format
// version and holds references to the stages it talks to.
//
// The operations live in one source file per group, named after the group:
// FileSystemActorOpen.cpp (opening, creating, closing), ...ReadWrite.cpp,
// ...Entries.cpp, ...DeleteMove.cpp, ...Attributes.cpp, ...ExternalFiles.cpp,
// ...Sync.cpp, ...Notifications.cpp, ...Locks.cpp, ...Statistics.cpp,
// ...Settings.cpp, ...Flush.cpp; the life cycle, the key-store facade and
// the operations of the actor's own state in FileSystemActor.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "Actors/AsyncMethodThrottler.h"
#include "Actors/CallableActor.h"
#include "Actors/Mutex.h"
#include "Actors/SingleOperation.h"
#include "Common/Logging/Logger.h"
#include "ConfigManager/Configurable.h"
#include "FileSystem/Actor/FileSystemActorInterfaces.h"
#include "FileSystem/Actor/ExternalFileWriteGuard.h"
#include "FileSystem/Actor/FileSystemActorRecords.h"
#include "FileSystem/Actor/LockedChanges.h"
#include "FileSystem/Auth/Interface/AccessChangeObserver.h"
#include "FileSystem/Auth/Interface/ShareTargets.h"
#include "FileSystem/Client/Audit/FileSystemAccessData.h"
#include "FileSystem/Interface/ResolvedPaths.h"
#include "FileSystem/Client/Helpers/LockingExtensionsManager.h"
#include "FileSystem/ExternalFiles/ExternalFilesEntryPoint.h"
#include "FileSystem/Interface/FileSystem.h"
#include "FileSystem/Locking/FileLockingAudit.h"
#include "FileSystem/Locking/FileMutexMap.h"
#include "FileSystem/Preloader/PreloadFileSystem.h"
#include "KeyStore/Common/ConflictResolution.h"
#include "KeyStore/Common/MetaStoreBase.h"
#include "KeyStore/Common/TupleKeyStore.h"
#include "MetaStore/Interface/MetaStoreCacheControl.h"
#include "MetaStore/Interface/MetaStoreObserver.h"
#include "MetaStore/Interface/StaleMetadata.h"
#include "Session/Interfaces/SessionInterfaces.h"

class AwaitingTupleKeyStore;
class DirectLinkGenerator;
class DirtyPathsCache;
class ExternalFileSystemChecks;
class ExternalFileSystemHelper;
class FileLayoutManagerBase;
class FileAttributeKvHelperWrapperBase;
class FileAttributeManager;
class AttributeNotifications;
class FileLockingAdapter;
class FileMetadataKvHelperBase;
class FileSystemAccessModeHelper;
class FileSystemHelper;
class FsCryptoContext;
class FsEntryFinder;
class MoveCycleGuard;
class NodeKvHelper;
class NullDataStreamReader;
class OsNotificationDispatcher;
class PathManager;
class PinningManager;
class PreHydrationManager;
class ReservedAttributeStore;
class RawFileSystemManagerBase;
class UnixFsPlatformHelper;
class UserActivityRecorder;
class VersionFileIdGenerator;
class FileMetadataRelay;
class SharesChangeRelay;
class SharesNotificationHandlerBase;
namespace ObjectLayout {
class LayoutKvHelperBase;
}  // namespace ObjectLayout
namespace BlockStore {
class CacheObserver;
}  // namespace BlockStore

#include "BlockStore/CacheStore/CacheMapper.h"

class FileSystemActor
    : public CallableActor<FileSystem, FileSystemControl, FileSystemExtended, FileSystemInternal,
                           FileSystemNotificationsControl, FileSystemSelf, Auth::AccessChangeObserver,
                           Auth::ShareTargets, Config::Configurable, MetaStoreObserver, BlockStore::CacheObserver,
                           ResolutionStrategy, StaleMetadataObserver, KeyStoreChangeProcessor,
                           MetaStoreEvictionObserver, HeartbeatObserver, FileLockingAuditBase,
                           FileMetadataTemplateProviderBase, EntryCreatorFromMetaTemplate, ExternalFiles,
                           PreloadFileSystem, FileSystemAccessData, FileSystemResolvedPaths>,
      public MetaStoreBase,
      public TupleKeyStore {
 public:
  using Path = boost::filesystem::path;

  /// The period of the path-cache reset, in milliseconds.
  static constexpr int64_t kPathCacheResetMs = 30000;
  /// The pause before a make asks again for the lock of a directory that
  /// another node held.
  static constexpr int64_t kDirectoryLockRetryMs = 250;
  /// The name under which the actor looks up the heartbeat source.
  static constexpr const char* kServerSessionName = "ServerSession";

  /// The next number of the process-wide handle counter, which every actor
  /// that hands out file handles shares: numbers are never 0 and never
  /// reused.
  static uint64_t NextHandleNumber();

  /// Builds every member but those made at start; throws what a component
  /// throws (the kelsum version must be known), and nothing is registered.
  FileSystemActor(const FileSystemContext& context, const FileSystemParams& params, const ShareAccessList& shares,
                  const Config::SettingList& settings);
  ~FileSystemActor() override;

  // ---- Life cycle ---------------------------------------------------------------------------------
  void OnStart() override;
  void OnStop() override;

  // ---- FileSystem (FileSystemActorOpen.cpp and the other groups) ----------------------------------
  FsEntry GetEntry(const Path& path, GetFlags::Type flags) override;
  FsEntry GetEntryById(const FileContext& context) override;
  FileHandle Create(const Path& path, const LockingOptions& locking) override;
  FileHandle Open(const Path& path, DesiredAccess::Type access, const LockingOptions& locking,
                  bool truncate) override;
  size_t Read(const FileContext& context, BasicMutableBuffer* buffer, uint64_t offset) override;
  /// Read's checks (CheckReadAccess); the file store shares its blocks.
  SharedBytes ReadShared(const FileContext& context, uint64_t offset, uint64_t length) override;
  void Write(const FileContext& context, MemRange data, uint64_t offset) override;
  /// Write's checks; the end is read and written while no other append of
  /// the file runs.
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
  /// The caller reads the actor's own record, after the answer and without
  /// the actor: only this call writes it, so a caller that copies it before
  /// it asks again reads it whole.
  const FileSystemPerformance& GetPerformance() override;

  // ---- FileSystemControl --------------------------------------------------------------------------
  /// Also the one call of FileSystemAccessData.
  ShareAccess::Access GetAccessData(const FileId& id) const override;
  /// ShareGranted and ShareRevoked are also Auth::ShareTargets'.
  void ShareGranted(const FileId& id, const boost::uuids::uuid& principal) override;
  void ShareRevoked(const FileId& id, const boost::uuids::uuid& principal, bool noShareLeft) override;
  void SetOnline(bool online) override;
  MountOptions GetMountOptions() const override;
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
  Path GetResolvedPath(const Path& path, bool followLast) override;

  // ---- FileSystemInternal -------------------------------------------------------------------------
  FileId GetEntryId(const Path& path, bool followLink) override;
  FsEntry::Type GetEntryType(const Path& path, bool followLink) override;
  FileId GetEntryParentId(const FileId& id, uint32_t snapshotId) override;
  PreloadDirEntriesResult ReadDirForPinning(const FileId& dir, uint32_t snapshotId) override;
  std::vector<FileId> ReadDirForPrefetch(const FileId& dir, uint32_t count, uint32_t snapshotId) override;
  FsEntryResult GetEncryptedEntry(const FileId& id, uint32_t snapshotId) override;
  PrelockListGen::FilePrelockList ListLockableSiblings(const FileId& file) override;
  /// `count` new identifiers from the file-id generator, in the order it
  /// hands them out.
  PrelockListGen::FilePrelockList GenerateFutureFileIds(uint64_t count) override;
  void ImposePullDataBarrier(const VecFileIds& files) override;
  bool GetFileMetadata(const FileId& id, FileMetadata* metadata) const override;
  void FillOsAttributes(FsEntry* entry) const override;
  bool FillMetadata(FsEntry* entry) const override;
  std::vector<FileId> FilesTheHubMayHold(const std::vector<FileId>& files) override;
  void InvalidateCache(const std::vector<FileId>& files) override;
  void SyncFiles(const std::vector<FileId>& files) override;
  void LocksLost(const std::vector<FileId>& files, const std::vector<uint64_t>& handles) override;

  // ---- FileSystemNotificationsControl -------------------------------------------------------------
  void ProcessFsNotification(FsNotificationParcel notification) override;

  // ---- FileSystemSelf -----------------------------------------------------------------------------
  void ReportEntryMoved(FileSystemManagerBase::MoveEntryParams& params) override;
  void ReportEntryRemoved(const FileId& id) override;
  void ReviewPinnedEntry(const FileId& id, const FsNotificationType& type) override;
  void ReportShareMoved(const FileId& id, const FileId& oldParent, const FileId& newParent) override;
  void CheckShareEntry(const FileId& id) override;
  /// Clears the path cache, logging a failure, and schedules the next reset
  /// in any case.
  void InvalidatePathCache() override;
  /// Sent at the start when the local setting "PendingDataReleases" lists
  /// releases: each is tried again, and those that succeed leave the list.
  void RetryPendingReleases() override;
  void RereadDirectory(const FileId& directory) override;

  // ---- Auth::AccessChangeObserver -----------------------------------------------------------------
  void OnAccessChanged(const ShareAccessList& shares) override;

  // ---- Auth::ShareTargets: a session below format 7 granting or revoking a share
  // (FileSystemActorShareSide.cpp); its notices are FileSystemControl's ShareGranted and ShareRevoked --
  FileId GetEntryId(const std::string& path) override;
  std::string GetEntryPath(const FileId& id) override;
  bool IsDirectory(const std::string& path) override;
  ShareAccess::Access GetShareKeys(const FileId& id) override;

  // ---- Config::Configurable (FileSystemActorSettings.cpp) -----------------------------------------
  void ApplySettings(const Config::SettingList& settings) override;
  Config::EffectiveConfigMap GetSettings() override;
  std::vector<std::pair<std::string, Config::ConfigApplyStatus>> GetExtraSettings() override;

  // ---- Remote updates and observers (FileSystemActorNotifications.cpp) ----------------------------
  void OnRemoteUpdates(MetaStoreTransaction transaction) override;
  void OnFileDirty(const FileId& id) override;
  void OnFileClean(const FileId& id) override;
  void OnFileInvalidated(const FileId& id) override;
  void RepinAll() override;
  std::vector<TransactionUpdates> ResolveConflict(const TransactionConflictsProvider& conflicts) const override;
  KeyFilter GetKeyFilter() override;
  void OnStaleMetadata() override;
  void OnStaleMetadataInvalidated() override;
  void ProcessRemoteUpdates(std::shared_ptr<Batch> updates) override;
  void OnRangeEvicted(const TupleRange& range) override;
  void OnHeartbeat(bool connected) override;

  // ---- Lock audit, templates, external files ------------------------------------------------------
  FileLockingAuditResult AuditFileLocks(ListLocksPolicy policy) override;
  FileMetadataTemplate GetFileMetadataTemplate(const FileId& id) override;
  FileHandle CreateEntryFromMetaTemplate(const Path& path, const FileMetadataTemplate& entryTemplate) override;
  FileHandle CreateSingleObjectFile(const Path& path, const std::string& dataStoreName, const std::string& objectId,
                                    const std::optional<SingleObjectFileMetadata>& metadata) override;
  ExternalFileInfo GetExternalFileInfo(const Path& path) override;
  FileHandle CreateHttpFile(const Path& path, const std::string& url, std::optional<uint64_t> size) override;
  void UpdateHttpFileUrl(const Path& path, const std::string& url, std::optional<uint64_t> size) override;

  // ---- PreloadFileSystem: the preload manager's questions, answered by the operations above
  // (FileSystemActorPreloadManagerCalls.cpp); IsInSubtree and GetPinnedRootIds serve it as they are --
  FsEntry GetEntryByIdOptionallyDecrypted(const FileId& id) override;
  std::string GetEntryPath(const FileId& id, const uint32_t& snapshotId) override;
  SecureString GetShareKey(const FileId& id) override;
  bool IsVirtualTreeActive() override;
  std::vector<FsEntry> ReadDir(const std::string& path) override;

  // ---- MetaStoreBase and TupleKeyStore: one awaited call each to the metadata store ---------------
  MetaStoreProcResult InvokeProc(const ProcParams& params) override;
  std::shared_ptr<TupleWriteBatch> CreateWriteBatch() const override;
  void Commit(std::shared_ptr<TupleWriteBatch> batch) override;
  std::unique_ptr<IteratorBase<ConstTuple>> GetIterator(const KeyRangeQuery& query) const override;
  void Flush() override;

 protected:
  /// The metadata-store registrations of a start, 0 while not registered.
  uint32_t EvictionObserverId() const { return evictionObserverId_; }
  const std::vector<uint32_t>& MetaStoreObserverIds() const { return metaStoreObserverIds_; }
  uint32_t ConflictStrategyId() const { return conflictStrategyId_; }
  uint32_t StaleMetadataObserverId() const { return staleMetadataObserverId_; }
  bool HasDirtyPathsCache() const { return dirtyPaths_ != nullptr; }
  bool IsLiveFileSystem() const { return snapshotId_ == kLiveFileSystemSnapshotId; }

 private:
  // Start and stop steps.
  void RegisterStoredProcedures() const;
  void RegisterMetadataCache() const;
  void CreateFileIdGenerator();
  void RegisterHeartbeat(bool add);
  void RegisterAsMetaStoreObserver();
  void RegisterForMetaStoreEviction();
  void RegisterAsConflictStrategy();
  void RegisterAsStaleMetadataObserver();
  void DeregisterFromMetaStore();
  /// DeregisterFromMetaStore and the heartbeat's, each guarded.
  void UndoRegistrations() noexcept;
  /// Runs the upkeep; an InternalErrorException is logged at error level,
  /// any other failure at debug level.
  void Guarded(const char* what, const std::function<void()>& upkeep) const;

  // ---- Members, in the order of their construction ----
  Logger logger_{"FileSystem"};
  ActorRef metaStore_;
  ActorRef synchronizer_;
  ActorRef fileStore_;
  ActorRef userSession_;
  ActorRef idService_;
  ActorRef objectStore_;
  ActorRef configManager_;
  const uint32_t snapshotId_;
  std::shared_ptr<HostOS> hostOS_;
  std::unique_ptr<OsNotificationDispatcher> notifications_;  // made at start
  /// Written only by GetPerformance, which copies in what the actor keeps
  /// elsewhere.
  FileSystemPerformance performance_;
  /// The most updates one processed batch held.
  uint64_t largestRemoteBatch_ = 0;
  bool hostFlag_ = true;
  const FileSystemParams params_;
  const Config::SettingList initialSettings_;
  /// The user's shares as the actor was built with them, placed in the
  /// path manager's tree at start.
  const ShareAccessList startShares_;
  /// Null below format 4, which keeps paths rather than node records.
  std::shared_ptr<NodeKvHelper> nodeHelper_;
  /// The telemetry client the lock audit asks; may be empty.
  ActorRef auditor_;
  ActorRef dataCache_;
  /// The metadata store as a key store whose every call this actor awaits
  /// (but for its write batches after the first).
  std::unique_ptr<AwaitingTupleKeyStore> metaStoreFacade_;
  std::unique_ptr<FileLockingAdapter> fileLocking_;
  MountOptions mountOptions_;
  std::optional<MountOptions> pendingMountOptions_;
  std::optional<MountOptions> savedMountOptions_;
  std::optional<MountError> mountError_;
  uint16_t mountChangeFlags_ = 0;
  uint32_t conflictStrategyId_ = 0;
  std::vector<uint32_t> metaStoreObserverIds_;
  uint32_t evictionObserverId_ = 0;
  uint32_t staleMetadataObserverId_ = 0;
  std::vector<RootPointHandler> rootPointObservers_;
  SingleOperation singleOperation_;
  InFlightDeletions inFlightDirectoryDeletions_;
  std::string auditDirKey_;
  std::optional<std::string> auditDirSecondKey_;
  bool validateExtendedAttributes_ = false;
  std::optional<uint32_t> maxExtendedAttributeSize_;
  std::unique_ptr<FileSystemAccessModeHelper> accessModeHelper_;
  FileSystemPrefetcherConfig prefetcher_;
  bool externalFilesEnabled_ = false;
  LockingExtensionsManager lockingExtensions_;
  std::unique_ptr<FsCryptoContext> cryptoContext_;
  std::unique_ptr<FileMetadataKvHelperBase> fileMetadataHelper_;
  std::unique_ptr<NullDataStreamReader> dataStreamReader_;
  std::unique_ptr<FileAttributeKvHelperWrapperBase> attributeHelper_;
  std::unique_ptr<RawFileSystemManagerBase> rawManager_;
  std::unique_ptr<ResolutionStrategy> conflicts_;
  /// Over the records of conflicts_ and this actor's view of the store;
  /// none on the formats whose strategy does not read entry records.
  std::unique_ptr<MoveCycleGuard> moveGuard_;
  std::unique_ptr<FileSystemManagerBase> fsManager_;
  std::unique_ptr<PathManager> pathManager_;
  std::unique_ptr<DirtyPathsCache> dirtyPaths_;
  std::unique_ptr<FileSystemHelper> fsHelper_;
  std::unique_ptr<ObjectLayout::LayoutKvHelperBase> layoutHelper_;
  std::unique_ptr<VersionFileIdGenerator> fileIdGenerator_;  // made at start
  /// One append of a file at a time (Append).
  MutexMap appends_{this};
  /// What the node's file locks protect: the changes made under them, the
  /// barrier before a lock leaves, the drop when the locks are lost.
  std::unique_ptr<LockedChangesStores> lockedStores_;
  std::unique_ptr<LockedChanges> lockedChanges_;
  /// The directories a drop took names from whose read from the hub is on
  /// its way (RereadDirectory) and has not begun.
  std::set<FileId> rereadsDue_;
  /// LocksNewNames, asked of the file locking once.
  std::optional<bool> locksNewNames_;
  /// Ids drawn ahead for directories made under a lock, each asked for with
  /// the lock of a directory (GenerateFutureFileIds), in the order drawn.
  std::deque<FileId> futureDirectoryIds_;
  static constexpr size_t kFutureDirectoryIds = 32;
  static constexpr size_t kFutureDirectoryIdsLow = 8;
  /// Removed entries whose data is still to be freed (RememberPendingRelease).
  std::vector<FileId> pendingReleases_;
  /// Files deleted under their lock, whose data is freed once the hub holds
  /// the delete, with the shares their entries had.
  std::map<FileId, std::optional<std::vector<boost::uuids::uuid>>> releasesAfterTheHub_;

  // ---- Entries and listings; attributes, owner, modes and times ----
  /// The path manager's lookup, except that the root point stands for the
  /// kelsum's root when its folder does not resolve.
  FsEntry ResolveEntry(const Path& path, uint8_t flags);
  /// The path names the root point: both normalised, letter case ignored.
  bool IsRootPoint(const Path& path) const;
  /// Read check, then size and times (0 for the root) and owner and mode;
  /// false when a non-root entry has no file metadata.
  bool FillMetadataAndAttr(FsEntry* entry) const;
  /// A directory that only the virtual tree of shares presents (no share
  /// root): it has no stored node of its own.
  bool IsTreeOnlyDir(const FsEntry& entry) const;
  /// The id of the entry a link leads to, from the link's record; the
  /// link's own value when the record has none (one id per entry).
  FileId FileIdOfLink(const LinkId& link) const;
  /// Every child of a directory of the virtual tree of shares, in visiting
  /// order, with an empty cursor.
  ReadDirResult ReadDirInternal(const FsEntry& directory);
  /// The listing of formats below 4, which have no paged reader: every
  /// child the manager's QueryDir finds, in its order, completed with its
  /// metadata and owner; a child without metadata (or whose key is gone) is
  /// left out. The cursor stays empty.
  ReadDirResult ReadPathDir(const FsEntry& directory) const;
  /// By name, bytes compared as unsigned values.
  static void SortDirEntries(std::vector<FsEntry>* entries);
  /// One pin-state byte per path.
  std::vector<uint8_t> PinStatesOf(const std::vector<Path>& paths);
  /// Whether the path names a directory of the virtual tree; false when it
  /// does not resolve.
  bool IsVirtualDirAt(const Path& path);
  /// IsExternalFile, a failure logged and answered as false.
  bool IsExternalFileGuarded(const Path& path);
  /// Builds the attribute manager and the platform helper over it; part of
  /// the construction.
  void BuildAttributeSide();
  /// The path's entry (no link followed) after a check of the right on it.
  FsEntry ResolveChecked(const Path& path, Permission right);
  /// The key the file store reads and writes the entry's data with.
  SecureString FileKeyOf(const LinkId& link) const;

  std::unique_ptr<FileAttributeManager> attributeManager_;
  /// The reserved attributes of owner and mode, kept by the attribute
  /// manager; the platform helper reads and writes through it.
  std::unique_ptr<ReservedAttributeStore> reservedAttributes_;
  std::unique_ptr<UnixFsPlatformHelper> platformHelper_;

  // ---- External files (FileSystemActorExternalFiles.cpp) ----
  /// The file-layout manager, made with the actor.
  void CreateLayoutManager();
  /// Start step: the external-files creator, asking the identity service
  /// for the administrator's key material, and the external-file helper.
  void CreateExternalFileComponents();
  /// FileReadOnlyException "The file is read-only." when the access asks to
  /// write an external file, whatever the feature's switch says.
  void VerifyExternalFileAccess(const FileId& id, DesiredAccess::Type access);
  /// A file just created as an ordinary one needs no lookup on its first
  /// write.
  void RememberWritableFile(const FileId& id);
  /// Whether the file's content lies outside the kelsum and arrives plain,
  /// by the write guard's verdict.
  bool HasPlainContent(const FileId& id);
  /// Where every read of a file's bytes starts, Read and ReadShared alike
  /// (the facade reads through ReadShared): the user's activity, then the
  /// right to read through the link, AuthorizationException without it.
  /// The access data holds the key the file store reads with.
  ShareAccess::Access CheckReadAccess(const FileContext& context);
  /// The file store's write of Write and Append: the blocks are kept pinned
  /// when the file lies in a pinned tree, and the file's preload is started
  /// again when its pinned state changed during the write or the cache did
  /// not pin what was written.
  void PutData(const FileContext& context, MemRange data, uint64_t offset, const SecureString& key);
  /// The limit checks and the new file's entry below its parent. The
  /// file's node (its metadata and layout pointer) is written first, by
  /// `writeNode` once the new entry's ids and key are chosen, and the
  /// entry's record last: a creation cut off at any step leaves a whole
  /// external file or records that no entry names.
  EntryKey CreateExternalFileEntry(const Path& path, const std::function<void(const EntryKey&)>& writeNode);
  /// The external file's node: its schedule entry when `scheduled`, then
  /// its metadata and layout pointer.
  void WriteExternalFileNode(const EntryKey& key, const FileMetadata& metadata,
                             const ObjectLayout::BasePointer& pointer, bool scheduled);
  FileHandle FinalizeExternalFileCreation(const EntryKey& key);
  /// The IV followed by the URL sealed under the file's key: what an HTTP
  /// link file's layout keeps.
  std::string SealHttpUrl(const std::string& url, const SecureString& fileKey) const;
  /// The external flag of the file's layout in the snapshot the actor
  /// serves.
  bool IsExternalFileId(const FileId& id) const;
  /// IsExternalFileId for the write guard's misses, timed on their own.
  bool LookUpExternalFile(const FileId& id) const;

  std::unique_ptr<FileLayoutManagerBase> layoutManager_;
  std::unique_ptr<ExternalFileSystemChecks> externalFileChecks_;
  std::unique_ptr<ExternalFilesCreator> externalFilesCreator_;    // made at start
  std::unique_ptr<ExternalFileSystemHelper> externalFileHelper_;  // made at start
  ExternalFileWriteGuard writeGuard_{[this](const FileId& id) { return LookUpExternalFile(id); }};

  // ---- Observers and notifications ----
 public:
  /// Updates waiting behind the batch in flight. While the queue holds this
  /// many, the batch that arrived is queued and its answer held back: the
  /// metadata store sends an observer the next batch only after the answer
  /// of an earlier one, and fetches no more from the hub until every batch
  /// is handed over.
  static constexpr size_t kMaxQueuedRemoteUpdates = 4096;

 protected:
  /// The remote-update queue's counters; zeros before the first start.
  AsyncMethodThrottlerStats RemoteUpdateQueueStats() const;
  /// The notification sender's counters; zeros without a host.
  OsNotificationStats NotificationStats() const;

 private:
  using RemoteUpdateQueue = AsyncMethodThrottler<KeyStoreChangeProcessor, Batch>;
  /// Batches waiting behind the one in flight; later batches are merged
  /// into the newest waiting one, so a burst holds this many at most.
  static constexpr size_t kMaxQueuedRemoteUpdateBatches = 64;

  /// Made at start (replacing one of an earlier start), stopped at stop.
  void StartRemoteUpdateQueue();
  void StopRemoteUpdateQueue() noexcept;
  /// The notifications of one transaction of a batch, made and handed on
  /// as if it had come alone.
  void ProcessRemoteTransaction(Batch::Transaction& updates);
  /// Takes back each remote move of a transaction that closed a loop of
  /// directories, before the transaction's notifications are made.
  void TakeBackLoopingMoves(const Batch::Transaction& updates);
  /// The kelsum's counters of a transaction, taken as it arrives.
  void TakeCounters(const MetaStoreTransaction& transaction);
  /// Pinned data, path cache and hand-over to the host of one notification
  /// (its counters were taken on arrival).
  void OnFsNotification(std::unique_ptr<FsNotification> notification);
  /// Logs a warning when nothing is found at the root point.
  void CheckRootPoint(const std::string& rootPoint);
  /// The block prefetcher, then the memory block cache, on or off.
  void SwitchMountedStages(bool on);
  /// The stored counters, the file-system records and the nodes' id ranges.
  static std::vector<TupleRange> GetMetadataRanges();
  void RefreshMetadataRanges(const std::vector<TupleRange>& ranges);
  /// The metadata ranges, refreshed and then pinned in the metadata cache.
  void PinMetadataRanges();
  void UnpinAllData();

  std::unique_ptr<RemoteUpdateQueue> remoteUpdates_;                // made at start
  std::unique_ptr<AttributeNotifications> attributeNotifications_;  // made at start

  // ---- Delete and move (FileSystemActorDeleteMove.cpp) ----
  /// The file lock a delete or a move holds for its whole run, empty when
  /// none was needed.
  class EntryLock;
  /// The shares rooted at an entry: none when it roots none, else their
  /// principals (an empty list standing for every access entry of it).
  using EntryShares = std::optional<std::vector<boost::uuids::uuid>>;
  /// The write right on the entry, then the delete lock of `id` when the
  /// entry is a file whose extension asks for locking.
  EntryLock ValidateDeleteImpl(const Path& path, const FsEntry& entry, const FileId& id);
  /// Delete and DeleteDir of an entry found at `path` (which names it in
  /// errors and by its extension alone).
  DeleteOutcome DeleteFound(const FsEntry& entry, const Path& path);
  DeleteOutcome DeleteDirFound(const FsEntry& entry, const Path& path);
  /// Read while the entry's records still exist; ActorStoppedException when
  /// shares would have to be revoked without a user session.
  EntryShares LookUpEntryShares(const FsEntry& entry);
  void AwaitDeleteSharedEntry(const FileId& id, const EntryShares& shares);
  /// The attributes and the file data of an entry whose records are gone.
  void DeleteEntryData(const FileId& id);
  /// What an entry whose record is gone still owned: its attributes, its
  /// file data and the shares rooted at it. The removal has taken effect and
  /// succeeds whatever happens here: a failure (the hub out of reach, the
  /// actor stopping) is logged and leaves only data that nothing names.
  void ReleaseRemovedEntry(const FileId& id, const EntryShares& shares);
  /// The hub holds the delete of a file deleted under its lock: what it
  /// owned goes now.
  void ReleaseAfterTheHub(const FileId& id);
  /// A removed entry whose data could not be freed: kept in the list of
  /// pending releases, which outlives the process, so that its blocks do not
  /// stay in the bucket for good.
  void RememberPendingRelease(const FileId& id);
  /// Writes the list of pending releases into the local setting; a failure
  /// is logged.
  void StorePendingReleases();
  /// The start's settings: the pending releases an earlier life stored.
  void TakePendingReleases(const Config::SettingList& settings);
  void RemoveEntry(const FsEntry& entry, const Path& path);
  /// When what a removed entry owned is freed.
  enum class Release {
    Now,
    /// Once the hub holds the removal (a delete under a file's lock):
    /// LockedChangesStores::Release.
    AfterTheHub,
  };
  /// RemoveEntry past the path's checks: the entry's records, its shares and
  /// its data.
  void RemoveEntryRecords(const FsEntry& entry, Release release);
  void MoveItem(const FsEntry& source, const FsEntry& sourceParent, const Path& sourcePath,
                const FsEntry& destinationParent, const Path& destinationPath, bool replace);
  void PurgeEntries(const FileId& root, const std::optional<FileId>& parentOfRoot);

  // ---- Opening, creating, closing; reading, writing; flushes and templates ----
  static FileHandle MakeHandle(const LinkId& link, const FileId& id, FsEntry::Type type, uint32_t snapshotId);
  /// Create's checks and creation, also for an open that creates.
  FileHandle CreateFile(const Path& path, const FileSystem::LockingOptions& locking);
  FileHandle CreateFileStrongConsistency(const Path& path, const FileSystem::LockingOptions& locking);
  /// Whether every new name (a file, a directory, a link, a move's
  /// destination) is made under the lock of its directory: in the live file
  /// system of a kelsum whose file locks are held at the hub, where another
  /// node may make the same name at the same moment.
  bool LocksNewNames();
  /// A make under a directory's lock as its body records it: the lock, and
  /// the number LockedChanges::BeforeMake gave it once it began to write.
  struct LockedMake {
    FileId lock;
    std::optional<uint64_t> number;
  };
  /// `body` under the lock of the directory, waiting while another node
  /// holds it, for as long as the caller still wants the entry and at most
  /// 90 % of the I/O time-out; LockingException when it is refused then. Out
  /// of the hub's reach, `body` runs without it (and is handed no make).
  /// What `body` makes is a change under the directory's lock: it calls
  /// LockedChanges::BeforeMake on the make it is handed before it writes
  /// anything, and the unit hears of the end (AfterMake, MakeFailed).
  void UnderDirectoryLock(const FileId& directory, const std::stop_token& withdrawal,
                          const std::function<void(LockedMake*)>& body);
  /// The make is in the local stores: LockedChanges::AfterMake, once.
  void FinishMake(LockedMake* make);
  /// Whether the metadata store holds records of the make that the hub has
  /// not taken.
  bool HoldsUnsentMake(const MadeEntry& made);
  /// What a make or a move left that is not at the hub: dropped. The
  /// directories it took names from are read again from the hub, once for
  /// all the makes a drop takes in each (RereadDirectory).
  void DropUnsentMake(const MadeEntry& made);
  /// `flags`: bit 0 creates a missing file, bit 1 reads and checks the
  /// entry's attributes.
  FileHandle OpenInternal(const Path& path, DesiredAccess::Type access, uint8_t flags,
                          const FileSystem::LockingOptions& locking);
  /// The open steps of an existing entry.
  FileHandle OpenEntry(const Path& path, DesiredAccess::Type access, uint8_t flags,
                       const FileSystem::LockingOptions& locking);
  /// Whether a file open or creation goes through the file lock.
  bool UsesFileLocking(const Path& path, const FileSystem::LockingOptions& locking) const;
  bool LockFileOnOpen(const Path& path, const FileHandle& handle, const FileSystem::LockingOptions& locking,
                      const PrelockListGen::Func& prelock);
  /// Whether the store still holds changes of the file's records (its node
  /// and its GC markers) that the hub has not taken.
  bool HoldsUnsentChanges(const FileId& file);
  /// Whether the file store holds bytes of the file that no committed
  /// write-back carries yet.
  bool HoldsWritesNotWrittenBack(const FileId& file);
  /// Drops this node's changes of the files that no store below has sent to
  /// the hub: the data cache's pages, dirty ones too, and the files' node
  /// records; the files read as the hub holds them.
  void DiscardUnsentChanges(const std::vector<FileId>& files);
  /// What the unit of locked changes asks of this actor's stores.
  std::unique_ptr<LockedChangesStores> MakeLockedChangesStores();
  void ValidateExtendedAttributes(const std::vector<std::pair<std::string, MutableBuffer>>& attributes) const;
  /// The name of a new entry, or an entry's new name: NameTooLongException
  /// above the bound of every name, InvalidPathException "The path is
  /// invalid." for a name the host cannot hold, when special characters are
  /// forbidden.
  void CheckNewName(const Path& path) const;
  /// The parent directory of the path must grant `requested`.
  void CheckParentPermissions(const Path& path, const Permissions& requested) const;
  /// The directory above the entry reached through `link`; nil for the root.
  FileId ParentOf(const LinkId& link);
  /// ParentOf where the file-locking interface of the kelsum's format uses
  /// the parent; nil where it does not.
  FileId LockingParentOf(const LinkId& link);
  /// The key the file store encrypts and decrypts the file's blocks with.
  SecureString DataKey(const LinkId& link) const;
  /// The five stored usage counters, handed to the file-system helper.
  void ReadStoredCounters();
  /// The number stored under the key; 0 when there is none.
  uint64_t ReadStoredValue(const Tuple& key);
  /// Synchronises the metadata when the actor has a synchroniser; false,
  /// without waiting on, once `withdrawal` is asked to stop first.
  bool StartSynchronization(const std::stop_token& withdrawal = {});
  /// The metadata store and the file store's data of the files, at once.
  void FlushFiles(const std::vector<FileId>& ids);
  /// The data cache's writes to the stages below it, on or off.
  void SetBackendWrites(bool enabled);

  // ---- Settings, statistics and the key-store facet ----
  /// Start's settings: those it was built with, else those of its sections
  /// in the configuration manager, which it registers with for later changes.
  void ApplyStartSettings();
  /// One setting, by name; a name the actor does not take is ignored.
  void ApplySetting(const Config::Setting& setting);
  /// Keeps the audit directory's keys; a running actor takes its shares
  /// again with them.
  void ApplyAuditDirCryptoKey(const Config::Setting& setting);
  /// The counts of entries by type: walked for format 3, else all 0.
  FsStats CalculateStatistics() const;

  // ---- Sync, refresh, pinning and cache control ----
  /// The entry at the path as the path manager resolves it (links not
  /// followed, no metadata); the mount's root point, in whatever case and
  /// with whatever slashes, stands for the kelsum's root when its own folder
  /// does not resolve.
  FsEntry ResolveEntry(const Path& path);
  /// The files among the children of the directory that the path manager
  /// holds, in its visiting order; not recursive.
  std::vector<FileId> KnownChildFiles(const FileId& dir);
  /// The log store's own pending writes out, when there is a log store.
  void CommitLogStore();
  /// Returns once the log store, the data cache and the file store have
  /// handled the invalidations they took before the call; a stage that
  /// does not run in this client is skipped.
  void AwaitPendingInvalidations();
  /// The directory's metadata fetched again, then its known files' cached
  /// data dropped.
  void RefreshDir(const FileId& dir);
  /// The link of the directory `id` names (its file or its link), under
  /// which its entries are kept; none for any other entry or none at all.
  std::optional<FileId> DirectoryLink(const FileId& id);
  /// The files' cached data dropped: the data cache's pages and the file
  /// store's nodes.
  void DropCachedData(const std::vector<FileId>& files);
  std::unique_ptr<PinningManager> pinningManager_;
  std::unique_ptr<PreHydrationManager> preHydrationManager_;

  // ---- Share reactions and metadata templates ----
  /// The shares handler, the template provider and what they reach the
  /// actor through; part of the construction.
  void BuildShareAndTemplateSide();
  /// The share list with the audit directory's share added when the actor
  /// holds its key.
  ShareAccessList WithAuditShare(const ShareAccessList& shares) const;
  /// The most levels above a share root looked at for an entry's tree id.
  static constexpr int kMaxShareDepth = 256;
  /// The link id the tree knows the entry of node `id` by, when it is a
  /// share root or a directory above one; `rootGone` tells whether some
  /// share's root has no record any more.
  std::optional<FileId> ShareTreeIdOf(const FileId& id, bool* rootGone);
  /// A remote move or deletion of a share root or of a directory of the
  /// tree becomes a call of the actor to itself.
  void FollowShareChange(const FsNotification& notification);

  /// The mount's root point as the shares handler reads it, taken from the
  /// mount options before each of its calls.
  Path sharesRootPoint_;
  std::unique_ptr<SharesChangeRelay> sharesChangeRelay_;
  std::unique_ptr<SharesNotificationHandlerBase> sharesHandler_;
  std::unique_ptr<FileMetadataRelay> templateMetadata_;
  std::unique_ptr<FileMetadataTemplateProviderBase> templateProvider_;

  // ---- Reactions of the pins to changes (FileSystemActorNotifications.cpp) ----
  /// The ids under which the pinning manager knows the entry that a
  /// notification names by its own id: the links its link records name, or
  /// the id itself where there are none (formats with one id per entry, and
  /// a deleted node whose records are gone).
  std::vector<FileId> PinKeysOf(const FileId& id) const;
  /// Every pinned root whose link is gone leaves the pinned roots.
  void DropDeletedPinnedRoots();

  // ---- Places of paths (FileSystemActorEntries.cpp) ----
  /// The directory a path's last name is looked up in, every link on the
  /// way followed; InvalidPathException when there is none.
  FsEntry ResolveParentDirectory(const Path& path);
  /// The path of the name `path` ends in, inside `directory`, from the root
  /// and without links: the one path that names what an operation on
  /// `path` changes.
  Path PathInDirectory(const FsEntry& directory, const Path& path);

  // ---- Creation at speed ----
  /// The rooted normal form of a path an entry of `type` is made at;
  /// refuses a path whose last name is "." or "..", or that names the root.
  Path CreationPath(const Path& path, FsEntry::Type type);
  /// CheckParentPermissions that hands back the parent directory's entry.
  FsEntry CheckedParent(const Path& path, const Permissions& requested) const;
  /// The creation core: limits, the parent, the metadata, the file node.
  /// `checkedParent` is what CheckedParent returned for the path (or an
  /// empty entry): when it is the directory the creation would resolve, it
  /// is taken instead of resolving the parent again. `make`, when given, is
  /// recorded as a change under its lock before the first record is written.
  FileHandle CreateItemIn(FsEntry::Type type, const Path& path, const Path& target, const FsEntry& checkedParent,
                          LockedMake* make = nullptr);
  /// Whether `parent`, looked up for the path's parent, is the directory
  /// that CheckCreatePath would resolve for the path.
  static bool IsCreationParent(const Path& path, const FsEntry& parent);

  // ---- Direct links (FileSystemActorEntries.cpp) ----
  /// The kelsum web application's address, where every direct link begins.
  static constexpr const char* kWebApplicationAddress = "https://app.kelsum.io";
  /// Start step: the user's key from the session's crypto configuration and
  /// the login from the identity service, then the generator and the finder
  /// over them. Without a user session or an identity service (a client
  /// that nobody logged in to) neither is made.
  void CreateDirectLinkComponents();
  /// LoggedOutUserException "There's no logged in user!" when start made no
  /// generator and finder.
  void CheckDirectLinksReady() const;

  std::unique_ptr<DirectLinkGenerator> directLinks_;  // made at start
  std::unique_ptr<FsEntryFinder> entryFinder_;        // made at start

  // ---- User activity ----
  /// Start's last step: the recorder for the principal the user session
  /// names; none without a user session.
  void CreateUserActivityRecorder();
  /// What the operations that act for the user do first: the recorder is
  /// told, once start has made it.
  void RecordUserActivity();

  TimeSourcePtr activityTime_;
  std::unique_ptr<UserActivityRecorder> userActivity_;  // made at start
};
