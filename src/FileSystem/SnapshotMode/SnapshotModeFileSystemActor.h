// The file-system actor of a kelsum mounted in snapshot mode, hosted as
// "FileSystem". A snapshot cannot change, so the actor owns no file-system
// logic: at start it creates one child over the snapshot data, a
// file-system actor over the one active snapshot (mode 1,
// "SingleSnapshotFileSystem") or the actor that shows all snapshots as one
// tree (mode 2, "AllSnapshotsFileSystem"), and forwards every reading
// operation to it; every changing operation is refused before anything
// reaches the child. In mode 1 it follows the active snapshot through the
// metadata store's snapshot events: while the snapshot is unavailable the
// file system shows an empty root, and a deleted active snapshot stops the
// process.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Actors/CallableActor.h"
#include "ConfigManager/Configurable.h"
#include "FileSystem/Actor/FileSystemActorInterfaces.h"
#include "FileSystem/Actor/FileSystemActorRecords.h"
#include "FileSystem/Auth/Interface/AccessChangeObserver.h"
#include "FileSystem/Client/Audit/FileSystemAccessData.h"
#include "FileSystem/Interface/FileSystem.h"
#include "FileSystem/Interface/ResolvedPaths.h"
#include "FileSystem/Snapshots/SnapshotsFileSystemActor.h"
#include "MetaStore/Interface/SnapshotManager.h"
#include "MetaStore/Interface/SnapshotRecords.h"

class NodeKvHelper;

/// Runs on its own resumable stack like every file-system actor; each
/// forwarded call suspends until the child answers, and meanwhile the actor
/// serves further messages (snapshot events among them), so a call is judged
/// by the state at the moment it starts.
class SnapshotModeFileSystemActor
    : public CallableActor<FileSystem, FileSystemControl, Auth::AccessChangeObserver, FileSystemExtended,
                           FileSystemInternal, SnapshotObserver, Config::Configurable, SnapshotActorProvider,
                           FileSystemAccessData, FileSystemResolvedPaths> {
 public:
  using Path = boost::filesystem::path;

  static constexpr const char* kSingleSnapshotChildName = "SingleSnapshotFileSystem";
  static constexpr const char* kAllSnapshotsChildName = "AllSnapshotsFileSystem";

  /// Copies the arguments; the child and the node helper are made at start.
  SnapshotModeFileSystemActor(const FileSystemContext& context, const FileSystemParams& params,
                              const FileStoreBuilder& fileStoreBuilder, const ShareAccessList& shares);
  ~SnapshotModeFileSystemActor() override;

  /// The metadata store's procedures and cache helpers (formats 4 and
  /// newer), the settings of section "FileSystem", the child, then in mode 1
  /// the snapshot subscription. A failure at a step leaves the later steps
  /// undone and fails the start; an active snapshot the store does not list
  /// fails it with InvalidStateException "Snapshot with ID <id> doesn't
  /// exist!".
  void OnStart() override;
  /// Mode 1: withdraws the subscription; then the base's stop.
  void OnStop() override;

  // ---- FileSystem ---------------------------------------------------------------------------------
  FsEntry GetEntry(const Path& path, GetFlags::Type flags) override;
  FsEntry GetEntryById(const FileContext& context) override;
  FileHandle Create(const Path& path, const LockingOptions& locking) override;
  FileHandle Open(const Path& path, DesiredAccess::Type access, const LockingOptions& locking, bool create) override;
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
  /// FileSystem's and FileSystemInternal's: forwarded; in mode 1 a completed
  /// sync ends the unavailable state.
  void SyncAll(const std::stop_token& withdrawal) override;
  /// FileSystemInternal's: never withdrawn.
  void SyncAll() override;
  void Sync(const std::vector<FileId>& files) override;
  void SyncFolder(const FileId& folder, SyncDirection direction) override;
  /// True, and nothing else: a snapshot's data cannot change under a lock.
  bool LockByteRange(const LockFileParams& params) override;
  void UnlockByteRange(const UnlockFileParams& params) override;
  void SetUpdateTime(const Path& path, uint64_t time) override;
  void SetUpdateTimeById(const FileContext& context, uint64_t time) override;
  /// Refused like every other change of an entry: a caller must not take an
  /// owner change as done.
  void SetUnixOwner(const Path& path, const UnixPermissions::Owner& owner) override;
  void SetUnixMode(const Path& path, uint32_t mode) override;
  void SetUnixModeById(const FileId& id, uint32_t mode) override;
  void SuspendSync() override;
  void ResumeSync() override;
  /// The child's own record.
  const FileSystemPerformance& GetPerformance() override;

  // ---- FileSystemControl --------------------------------------------------------------------------
  /// Also the one call of FileSystemAccessData, which the facade's audit
  /// check asks.
  ShareAccess::Access GetAccessData(const FileId& id) const override;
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
  /// Forwarded in mode 1; nothing in mode 2.
  void RegisterRootPointObserver(const RootPointHandler& handler) override;
  void DeregisterRootPointObserver(const RootPointHandler& handler) override;
  void InitPinningManager(ActorRefWeak preloadManager) override;
  void InitPreHydrationManager(ActorRefWeak preloadManager) override;

  // ---- Auth::AccessChangeObserver -----------------------------------------------------------------
  void OnAccessChanged(const ShareAccessList& shares) override;

  // ---- FileSystemExtended -------------------------------------------------------------------------
  Path GetEntryPath(const FileId& id, uint32_t snapshotId) override;
  bool IsInSubtree(const FileId& root, const FileId& id) override;
  FsEntry GetEntryByIdOptionallyDecrypted(const FileContext& context) override;
  FsEntry GetEntryWithParentIdHint(const GetEntryHintParams& params) override;
  /// One record per path, every field zero but the external-file flag,
  /// asked of this actor's IsExternalFile; a failure for one path is logged
  /// and leaves its flag false.
  std::vector<FsEntryStateRecord> GetEntriesState(const std::vector<Path>& paths) override;
  std::vector<PinnedEntryInfo> GetPinnedRootsInfo() override;
  std::vector<PreHydrationEntryInfo> GetPreHydrationRoots() override;
  FsEntryState::RemoteData GetRemoteUploadState(const Path& path) override;
  std::string GetDirectLink(const Path& path, int32_t kind) override;
  bool IsExternalFile(const Path& path, uint32_t snapshotId) override;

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
  /// The child writes into the caller's record; the caller is suspended
  /// until the answer is back.
  bool GetFileMetadata(const FileId& id, FileMetadata* metadata) const override;
  void FillOsAttributes(FsEntry* entry) const override;
  bool FillMetadata(FsEntry* entry) const override;
  std::vector<FileId> FilesTheHubMayHold(const std::vector<FileId>& files) override;
  void InvalidateCache(const std::vector<FileId>& files) override;
  void SyncFiles(const std::vector<FileId>& files) override;
  void LocksLost(const std::vector<FileId>& files, const std::vector<uint64_t>& handles) override;

  // ---- SnapshotObserver ---------------------------------------------------------------------------
  /// Mode 1: an entry of another snapshot changes nothing; the active one
  /// deleted makes the file system the empty root and requests the end of
  /// the process; the active one synced ends the unavailable state.
  void OnSnapshotChanged(SnapshotObservable::SnapshotEntry entry) override;

  // ---- Config::Configurable -----------------------------------------------------------------------
  void ApplySettings(const Config::SettingList& settings) override;
  Config::EffectiveConfigMap GetSettings() override;
  std::vector<std::pair<std::string, Config::ConfigApplyStatus>> GetExtraSettings() override;

  // ---- SnapshotActorProvider ----------------------------------------------------------------------
  ActorRef GetFSActor(uint32_t snapshotId) override;

  // ---- FileSystemResolvedPaths --------------------------------------------------------------------
  /// The child's answer: one snapshot's tree is a file system's, whose
  /// links the facade's audit rule must see through as on the live one. The
  /// tree of all snapshots serves no such question (its paths begin with a
  /// snapshot's name, which the rule's place never does).
  Path GetResolvedPath(const Path& path, bool followLast) override;

 private:
  /// Sends the same operation to the child at the priority being served and
  /// awaits its answer, which goes back unchanged.
  template <typename M, typename... Args>
  decltype(auto) Forward(M method, Args&&... args) const;

  bool IsSingleSnapshotMode() const { return context_.snapshotMode == 1; }
  /// InvalidPathException "The path is invalid." while the snapshot is
  /// unavailable, with the asking operation as the throw site.
  void RequireAvailable(const char* function, const char* file, int32_t line) const;

  void RegisterProcedures();
  void RegisterCacheHelpers();
  void SubscribeToSnapshots();
  void CheckSnapshotSync(const std::vector<SnapshotObservable::SnapshotEntry>& entries);
  bool IsSingleSnapshotSynced(const std::vector<SnapshotObservable::SnapshotEntry>& entries) const;
  /// Ends the unavailable state and announces the root to the host.
  void OnSnapshotSynced();
  std::shared_ptr<SnapshotObservable::Handler> MakeSnapshotHandler();

  /// The entry of the empty root shown while the snapshot is unavailable.
  FsEntry SyntheticRoot() const;

  // ---- Members, in declaration order; released in the reverse ----
  /// Set once by the start, then read-only.
  ActorRef child_;
  const FileSystemContext context_;
  const FileSystemParams params_;
  const FileStoreBuilder fileStoreBuilder_;
  const ShareAccessList shares_;
  /// Made at start for formats 4 and newer; the registered procedures refer
  /// to it, so it lives as long as the actor.
  std::shared_ptr<NodeKvHelper> nodeHelper_;
  /// Mode 1: the active snapshot is not available on this client (not yet
  /// synchronised, or deleted). Touched on the actor's own turns only.
  bool snapshotUnavailable_ = false;
};
