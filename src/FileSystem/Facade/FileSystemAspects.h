// The object through which the rest of the client reaches the file system of
// a linked kelsum: every operation of FileSystem, FileSystemExtended and
// ExternalFiles becomes one typed call of the file-system actor, wrapped in
// one envelope that the actor does not provide:
//
//   profiler sample -> trace events on the tracer "fs" -> stopped-state check
//   -> path preparation (root point in front; an entry named by id must lie
//   below the root point) -> the audit
//   directory's access rules -> watchdog registration -> counters -> the
//   guarded call (a failure is logged and rethrown unchanged) -> the audit
//   record of a successful change, stamped with the hub's time.
//
// One rule routes every call: on a thread whose resumable actor is running a
// call (the facade is used from inside an actor) the call is awaited on that
// actor's stack and frees its worker; on any other thread the thread blocks
// until the answer comes. Both roads send priority 0, whatever the priority
// of the message a calling actor serves, and both hand back the actor's
// answer, or rethrow its exception with its own type and text.
//
// Threads: any thread may call, several at once; the facade has no thread of
// its own. Spin locks guard the root point and the counters for a few
// instructions each and are never held across a call to an actor. The
// destructor stops input and output first and then waits until every call
// that entered the facade has left it, so that no call runs on a destroyed
// facade.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Actors/ActorRef.h"
#include "Audit/Utils/AccessCommon.h"
#include "Common/Logging/Logger.h"
#include "Common/ThreadAnnotations.h"
#include "Common/Time/MonotonicClock.h"
#include "Common/Time/SystemTimeProvider.h"
#include "Common/Time/TimeSource.h"
#include "Common/Utils/SpinLock.h"
#include "FileSystem/ExternalFiles/ExternalFilesEntryPoint.h"
#include "FileSystem/Facade/FileSystemAudit.h"
#include "FileSystem/Interface/FileSystem.h"
#include "FileSystem/Interface/Pinning.h"
#include "Service/TimeSyncService/TimeSyncActor.h"

class EventTracer;
class OpTimeoutManager;
class UnicodeNormalizer;

/// What the owner builds the facade from.
struct FileSystemAspectsParams {
  /// The running file-system actor "FileSystem"; it serves the three
  /// file-system interfaces and its control interface.
  ActorRef fileSystem;
  /// The auditor (AuditorBase); empty: no audit event is ever sent.
  ActorRef auditor;
  /// Makes the local clock under the audit clock.
  MonotonicClockFactory clockFactory = CreateMonotonicClock;
  /// The user is the kelsum's administrator (the session's answer).
  bool isAdmin = false;
  /// The format version of the linked kelsum; from 8 on link targets are
  /// stored in NFD.
  uint16_t formatVersion = 0;
  /// The kelsum keeps names in NFD: the root point is taken in that form,
  /// as the entries' own paths come back in it. The paths themselves go to
  /// the actor as given, which looks names up in either form.
  bool forceNfdPaths = false;
  /// The clocks the watchdog and the counters read; null: the machine's.
  TimeSourcePtr time;
};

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

  /// The kind of an operation: it names the operation in the watchdog's
  /// reports and picks its counter group.
  enum OpCode : uint8_t {
    FILE_EXISTS = 0,
    OPEN = 1,
    CLOSE = 2,
    CREATE = 3,
    READ = 4,
    WRITE = 5,
    DELETE = 6,
    GET_INFO = 7,
    MOVE = 8,
    LOCK = 9,
    LINK = 10,
    SET_EOF = 11,
    DIR = 12,
    METADATA = 13,
    PERMISSIONS = 14,
    ATTRIBUTES = 15,
    FLUSH = 16,
    PIN = 17,
    PREHYDRATE = 18,
    SYNC = 19,
    OTHER = 20,
  };

  /// The name of an op code ("READ"); "<unknown>" outside the table.
  static const char* OpCodeToString(int code) noexcept;

  /// Asks the file-system actor for its mount options (awaited inside a
  /// resumable actor, blocking elsewhere) and starts the watchdog with their
  /// input/output timeout; a failure of that question leaves the
  /// constructor. Auditing is off until the auditor's settings switch it on.
  explicit FileSystemAspects(const FileSystemAspectsParams& params);
  /// The same with the other fields of the record at their defaults.
  FileSystemAspects(ActorRef fileSystem, ActorRef auditor,
                    const MonotonicClockFactory& clockFactory = CreateMonotonicClock);
  /// Stops input and output, then waits until every call inside the facade
  /// has left it.
  ~FileSystemAspects() override;

  FileSystemAspects(const FileSystemAspects&) = delete;
  FileSystemAspects& operator=(const FileSystemAspects&) = delete;

  // ---- The owner's events and switches (any thread) -----------------------------------------------
  /// The kelsum path the user's view starts at: every incoming path is
  /// taken below it, and nothing above it is reached. Empty: the kelsum's
  /// root.
  void SetRootPoint(const std::string& rootPoint);
  /// Input and output stop for good: every operation that has not passed
  /// its state check yet fails with InvalidStateException "FileSystemAspects
  /// IO was already stopped."; one past it runs to its end.
  void StopIo();
  bool IsIoStopped() const noexcept { return ioStopped_.load(std::memory_order_acquire); }
  /// The auditor's change of its settings: a change that carries the
  /// file-system-events flag switches auditing to it; one without leaves
  /// the switch as it is.
  void AuditSettingChanges(std::optional<bool> fsEvents);
  /// The same as the auditor's settings handler calls it
  /// (ExternalMethodEventHandler<FileSystemAspects, const AuditSettingChanges&>).
  void OnAuditSettingChanges(const ::AuditSettingChanges& changes) { AuditSettingChanges(changes.fsEvents); }
  /// Whether the user is the kelsum's administrator, as the user session
  /// says. Administrators read the audit directory and delete its logs;
  /// nobody else sees it. Operations that start afterwards see the change.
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
  /// In one call of the actor; while auditing is on, or inside the audit
  /// directory, entry by entry through the facade's own Delete and
  /// DeleteDir, each with its rules and its audit record.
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
  /// The ids of the pinned roots inside the user's view.
  std::vector<FileId> GetPinnedRootIds() override;
  PreHydrationOutcome PreHydrate(const Path& path) override;
  void SyncAll(const std::stop_token& withdrawal) override;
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
  /// The facade's own counters, with the notification statistics copied
  /// from the file-system actor's answer. The record is live: copy it
  /// through CopyPerformance for values that fit together.
  const FileSystemPerformance& GetPerformance() override;
  /// The counters as they stand, copied under their lock; asks no actor.
  FileSystemPerformance CopyPerformance() const;
  /// At an unmount: a warning through the facade's logger when reads or
  /// writes are still under way, with the unmount's error text if any.
  void WarnOfOutstandingIo(const std::optional<MountError>& error) const;

  // ---- FileSystemExtended -------------------------------------------------------------------------
  /// The entry's path in the user's view (below the root point); an entry
  /// outside the view is InvalidArgumentException "Invalid argument".
  Path GetEntryPath(const FileId& id, uint32_t snapshotId) override;
  bool IsInSubtree(const FileId& root, const FileId& id) override;
  FsEntry GetEntryByIdOptionallyDecrypted(const FileContext& context) override;
  FsEntry GetEntryWithParentIdHint(const GetEntryHintParams& params) override;
  std::vector<FsEntryStateRecord> GetEntriesState(const std::vector<Path>& paths) override;
  /// The pinned roots inside the user's view, with their paths in it.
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
  class CallGate;
  class CounterScope;

  /// The one road of every call into the file-system actor.
  template <typename M, typename... Args>
  decltype(auto) Call(M method, Args&&... args);
  /// Watchdog, counters and the guarded call around `body`.
  template <typename Body>
  auto Execute(Body&& body, OpCode code);
  /// Throws InvalidStateException once input and output have stopped.
  void CheckStateValid() const;
  /// DeleteTree walked by path through this facade's own calls.
  DeleteOutcome DeleteTreeByPath(const Path& path);
  /// The path as it goes to the actor: taken below the root point (with "."
  /// and ".." resolved inside the view, so that none climbs out of it).
  Path PreparePath(const Path& path) const;
  /// The watchdog's report of an overdue operation.
  void OnTimeout(uint64_t opId, std::chrono::milliseconds elapsed, const char* checkPoint, OpCode code);
  /// The audit directory's rules for an operation on `path` (and
  /// `target`); AuthorizationException when they refuse it. They are asked
  /// of the path as given and, unless that answer is final, of the path it
  /// leads to through links (a link at its end followed with `followLast`,
  /// as the operation follows it; a link's target always), so that every
  /// path to one entry gets that entry's answer.
  void CheckAccess(AuditRestrictType type, const Path& path, const std::optional<Path>& target = std::nullopt,
                   bool followLast = false);
  /// The path without links as the actor resolves it; the path as given
  /// where the actor serves no such question (the tree of all snapshots).
  Path ResolvedPath(const Path& path, bool followLast);
  /// The same for an operation on an entry named by id: the actor tells
  /// whether the entry lies in the audit directory, unless the verdict does
  /// not depend on it.
  void CheckAccessById(AuditRestrictType type, const FileId& id);
  /// Whether the entry lies in the audit directory, as the actor's access
  /// data tell; absent when the actor has none for it. Remembered: nothing
  /// moves into or out of the directory, so an entry's answer never changes.
  std::optional<bool> IsInsideAuditDirById(const FileId& id);
  /// With a root point set, refuses an entry named by id that lies outside
  /// it with InvalidArgumentException "Invalid argument", as GetEntryPath
  /// refuses to name it; the kelsum's root lies outside too. An entry whose
  /// path the actor cannot build is refused with the actor's error. Files
  /// opened through the facade inside the view pass without a question, so
  /// that their reads and writes cost nothing more and an open file that was
  /// unlinked stays readable.
  void CheckInView(const FileId& id, uint32_t snapshotId);
  /// Whether the entry lies at or below the root point; false for one whose
  /// path the actor cannot build.
  bool IsInView(const FileId& id, uint32_t snapshotId);
  /// The listing without the audit directory, unless the user is an
  /// administrator.
  std::vector<FsEntry> Visible(std::vector<FsEntry> entries) const;
  /// The root point as a normalised kelsum path; empty without one.
  Path NormalizedRootPoint() const;

  /// The audit of an attribute change, which skips the names of the
  /// system's own attributes ("$" first).
  void AuditAttribute(AuditOperation::Type type, const FileId& id, const Path& path, const std::string& name);

  // Set in the constructor, then read-only.
  Logger logger_{"FileSystem"};
  const ActorRef fileSystem_;
  const ActorRef auditor_;
  const TimeSourcePtr time_;
  const bool forceNfdPaths_;
  const uint16_t formatVersion_;
  EventTracer* const tracer_;  // the process's tracer "fs", never freed
  std::unique_ptr<const UnicodeNormalizer> normalizer_;
  std::shared_ptr<OpTimeoutManager> timeoutManager_;

  std::atomic<bool> ioStopped_{false};
  std::atomic<bool> auditing_{false};
  std::atomic<bool> administrator_{false};
  std::atomic<bool> hasRootPoint_{false};

  mutable SpinLock rootPointLock_;
  std::string rootPoint_ GUARDED_BY(rootPointLock_);

  mutable SpinLock performanceLock_;
  const std::unique_ptr<FileSystemPerformance> performance_ PT_GUARDED_BY(performanceLock_);

  /// Calls inside the facade (the low bits) and, in the top bit, that the
  /// destructor waits for them to leave.
  std::atomic<uint64_t> gate_{0};
  ThreadMutex gateMutex_;
  std::condition_variable gateDrained_;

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
