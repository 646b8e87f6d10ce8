// The object through which the rest of the client reaches the file system of
// a linked kelsum: every operation of FileSystem, FileSystemExtended and
// ExternalFiles becomes one typed call of the file-system actor, and the
// operations that change the tree report themselves to the audit trail once
// they have succeeded.
//
// One rule routes every call: on a thread whose resumable actor is running a
// call (the facade is used from inside an actor) the call is awaited on that
// actor's stack and frees its worker; on any other thread the thread blocks
// until the answer comes. Both roads send priority 0, whatever the priority
// of the message a calling actor serves, and both hand back the actor's
// answer, or rethrow its exception with its own type and text.
//
// Threads: any thread may call, several at once. The audit switch is read
// without a lock; building and sending an event holds the audit mutex, so
// one facade's events reach the auditor in the order of their times and no
// two carry the same time.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <map>
#include <vector>

#include "Actors/ActorRef.h"
#include "Audit/Utils/AccessCommon.h"
#include "Common/Logging/Logger.h"
#include "Common/ThreadAnnotations.h"
#include "Common/Time/MonotonicClock.h"
#include "Common/Time/SystemTimeProvider.h"
#include "FileSystem/ExternalFiles/ExternalFilesEntryPoint.h"
#include "FileSystem/Facade/FileSystemAudit.h"
#include "FileSystem/Interface/FileSystem.h"
#include "FileSystem/Interface/Pinning.h"
#include "Service/TimeSyncService/TimeSyncActor.h"

class FileSystemAspects final : public FileSystem,
                                public FileSystemExtended,
                                public ExternalFiles,
                                public FileSystemAudit,
                                public TimeSync,
                                public FileSystemPinning,
                                public FileSystemPinnedRoots,
                                public FileSystemEntryLookup {
 public:
  using Path = boost::filesystem::path;

  /// `fileSystem` serves the three file-system interfaces (the actor
  /// "FileSystem"); `auditor` serves AuditorBase. Auditing is off until
  /// the auditor's settings switch it on. `clockFactory` makes the local
  /// clock under the audit clock.
  FileSystemAspects(ActorRef fileSystem, ActorRef auditor,
                    const MonotonicClockFactory& clockFactory = CreateMonotonicClock);
  ~FileSystemAspects() override;

  FileSystemAspects(const FileSystemAspects&) = delete;
  FileSystemAspects& operator=(const FileSystemAspects&) = delete;

  /// The auditor's change of its settings: a change that carries the
  /// file-system-events flag switches auditing to it; one without leaves
  /// the switch as it is.
  void AuditSettingChanges(std::optional<bool> fsEvents);
  /// The same as the auditor's settings handler calls it
  /// (ExternalMethodEventHandler<FileSystemAspects, const AuditSettingChanges&>).
  void OnAuditSettingChanges(const ::AuditSettingChanges& changes) { AuditSettingChanges(changes.fsEvents); }

  /// Whether the user is the kelsum's administrator, as the user session
  /// says; false until told. Administrators read the audit directory and
  /// delete its logs; nobody else sees it. Any thread.
  void SetAdministrator(bool administrator);

  // ---- FileSystem ---------------------------------------------------------------------------------
  // The REST routes' views (FileSystemPinning, FileSystemPinnedRoots,
  // FileSystemEntryLookup) name the same calls: each is served once, by the
  // operation of FileSystem or FileSystemExtended with its signature.
  FsEntry GetEntry(const Path& path, FileSystem::GetFlags::Type flags) override;
  FsEntry GetEntryById(const FileContext& context) override;
  FileHandle Create(const Path& path, const LockingOptions& locking) override;
  FileHandle Open(const Path& path, DesiredAccess::Type access, const LockingOptions& locking, bool create) override;
  size_t Read(const FileContext& context, BasicMutableBuffer* buffer, uint64_t offset) override;
  void Write(const FileContext& context, MemRange data, uint64_t offset) override;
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
  /// The file-system actor's own record, refreshed by each call; read it
  /// before the next call of any caller refreshes it again.
  const FileSystemPerformance& GetPerformance() override;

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

  // ---- ExternalFiles ------------------------------------------------------------------------------
  FileHandle CreateSingleObjectFile(const Path& path, const std::string& dataStoreName, const std::string& objectId,
                                    const std::optional<SingleObjectFileMetadata>& metadata) override;
  ExternalFileInfo GetExternalFileInfo(const Path& path) override;
  FileHandle CreateHttpFile(const Path& path, const std::string& url, std::optional<uint64_t> size) override;
  void UpdateHttpFileUrl(const Path& path, const std::string& url, std::optional<uint64_t> size) override;

  // ---- FileSystemAudit ----------------------------------------------------------------------------
  void AuditHandleAccess(const FileHandle& handle) override;
  /// Nothing while auditing is off (no clock reading, no lock). A failure
  /// to build or send the event is logged and goes no further: the fact it
  /// reports has happened already.
  void AuditFsOperation(AuditOperation::Type type, const FileId& id, const Path& path,
                        const std::optional<Path>& target) override;

  // ---- TimeSync -----------------------------------------------------------------------------------
  /// Sets the audit clock by the hub's.
  void OnHubTimeInfo(const HubTimeInfo& sample) override;

 private:
  /// The one road of every call into the file-system actor.
  template <typename M, typename... Args>
  decltype(auto) Call(M method, Args&&... args);
  /// The audit directory's rules for an operation on `path` (and
  /// `target`); AuthorizationException when they refuse it.
  void CheckAccess(AuditRestrictType type, const Path& path, const std::optional<Path>& target = std::nullopt) const;
  /// The same for an operation on an entry named by id: the actor tells
  /// whether the entry lies in the audit directory, unless the verdict does
  /// not depend on it.
  void CheckAccessById(AuditRestrictType type, const FileId& id);
  /// Whether the entry lies in the audit directory, as the actor's access
  /// data tell; absent when the actor has none for it. Remembered: nothing
  /// moves into or out of the directory, so an entry's answer never changes.
  std::optional<bool> IsInsideAuditDirById(const FileId& id);
  /// The listing without the audit directory, unless the user is an
  /// administrator.
  std::vector<FsEntry> Visible(std::vector<FsEntry> entries) const;

  /// The audit of an attribute change, which skips the names of the
  /// system's own attributes ("$" first).
  void AuditAttribute(AuditOperation::Type type, const FileId& id, const Path& path, const std::string& name);

  // Set in the constructor, then read-only.
  Logger logger_{"FileSystemAspects"};
  const ActorRef fileSystem_;
  const ActorRef auditor_;

  std::atomic<bool> auditing_{false};
  std::atomic<bool> administrator_{false};
  /// Entries asked about, by id: inside the audit directory or not. Cleared
  /// when full, so that reads and writes of open files ask once.
  static constexpr size_t kMaxKnownPlaces = 65536;
  ThreadMutex placeMutex_;
  std::map<FileId, bool> places_ GUARDED_BY(placeMutex_);
  ThreadMutex auditMutex_;
  SystemTimeProvider auditClock_ GUARDED_BY(auditMutex_);
  /// The last time an event carried, in milliseconds; the next one carries
  /// a later time.
  uint64_t lastAuditTime_ GUARDED_BY(auditMutex_) = 0;
};
