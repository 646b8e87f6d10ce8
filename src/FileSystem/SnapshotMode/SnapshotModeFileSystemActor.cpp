/*
 * Serves a kelsum's snapshots by standing in front of a child actor that does the real reading.
 * OnStart prepares the metadata store, fetches the settings, creates the child that fits the
 * snapshot mode and then subscribes to snapshot changes. After that each call is refused here,
 * answered here or handed to the child through Forward. The flag snapshotUnavailable_ steers the
 * middle case: while a single snapshot is not yet synchronised, or once it is deleted, the root
 * looks like an empty directory and other paths look invalid. Snapshot events and a completed
 * SyncAll clear the flag and tell the host to look again.
 */
#include "FileSystem/SnapshotMode/SnapshotModeFileSystemActor.h"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "Actors/ActorCall.h"
#include "Actors/ActorEventHandler.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/FileSystem/FsUtils.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "Common/Logging/Logger.h"
#include "ConfigManager/ConfigManagerBase.h"
#include "FileSystem/Actor/FileSystemActor.h"
#include "FileSystem/Client/HostOS.h"
#include "MetaStore/Interface/CachePrefetcher.h"
#include "MetaStore/Interface/MetaStoreCacheControl.h"
#include "MetaStore/Interface/MetaStoreStoredProc.h"
#include "Metadata/FileSystemPrefetcher.h"
#include "Metadata/FileSystemRequestBuilders.h"
#include "Metadata/FileSystemStoredProcs.h"
#include "Metadata/KvHelpers/NodeKvHelper.h"
#include "Platform/Termination.h"
#include "Platform/Unix/UnixFsPlatformHelper.h"

// Thrown as from the operation that asked.
#define REQUIRE_AVAILABLE() RequireAvailable(__PRETTY_FUNCTION__, __FILE__, __LINE__)

namespace {

// The name under which OnStart looks up the configuration manager; the section below is what it
// registers for there.
constexpr const char* kConfigManagerName = "ClientConfigManager";
constexpr const char* kSettingsSection = "FileSystem";

/// The file system's own logger, by its name.
const Logger& FsLogger() {
  // A function-local static is built on first use and exactly once, even when several threads
  // arrive together.
  static const Logger logger("FileSystem");
  return logger;
}

/// The process's own user and group, read once.
const std::pair<uint32_t, uint32_t>& ProcessOwner() {
  // These are the real ids, not the effective ones. Being cached, they do not follow a later
  // change of the process's user or group.
  static const std::pair<uint32_t, uint32_t> owner{static_cast<uint32_t>(::getuid()),
                                                   static_cast<uint32_t>(::getgid())};
  return owner;
}

// The path is normalised before the test, so callers may pass it as they received it.
bool IsRoot(const boost::filesystem::path& path) { return FsUtils::IsRootPath(FsUtils::NormalizePath(path)); }

// The refusals are thrown by the refusing operations themselves, so that
// their details name the operation.
constexpr const char* kReadOnly = "The file is read-only.";
// Goes with CannotCreateEntryException, for whatever would add a name: Create, CreateLink,
// CreateDir, Move, and Open with create set. Changes to existing entries, and deletions, get
// FileReadOnlyException with the text above instead.
constexpr const char* kCannotCreate = "Cannot create an item in snapshot mode.";
// This text and the three below go with NotImplementedException, which tells callers that the
// feature is absent here, not that the entry is protected.
constexpr const char* kNoPinning = "Pinning is not supported in snapshot mode.";
constexpr const char* kNoPreHydration = "Pre-hydration is not supported in snapshot mode.";
constexpr const char* kNoDirectLink = "Direct link is not supported in snapshot mode.";
constexpr const char* kNoLocking = "Locking is not supported in snapshot mode.";

}  // namespace

// Only keeps the arguments. The child and every call to another actor wait for OnStart.
SnapshotModeFileSystemActor::SnapshotModeFileSystemActor(const FileSystemContext& context,
                                                         const FileSystemParams& params,
                                                         const FileStoreBuilder& fileStoreBuilder,
                                                         const ShareAccessList& shares)
    : context_(context), params_(params), fileStoreBuilder_(fileStoreBuilder), shares_(shares) {}

SnapshotModeFileSystemActor::~SnapshotModeFileSystemActor() = default;

// Runs one interface method on the child and waits for its answer, at the priority of the message
// being handled. The return type is decltype(auto) so that a reference, as in GetPerformance, is
// passed on as one and not turned into a copy. Forward does not look at snapshotUnavailable_; a
// method that needs that test must make it first.
template <typename M, typename... Args>
decltype(auto) SnapshotModeFileSystemActor::Forward(M method, Args&&... args) const {
  // A snapshot mode without a child (neither 1 nor 2) has nothing to serve.
  if (child_ == nullptr) {
    ORVIK_THROW(InvalidStateException("The current state is not valid for this operation."));
  }
  // Const operations such as GetAccessData and GetFileMetadata come through here too, while the
  // awaiting call is made on a non-const actor.
  auto* self = const_cast<SnapshotModeFileSystemActor*>(this);
  return AwaitCall(*self, self->GetCurrentPriority(), child_, method, std::forward<Args>(args)...);
}

// Takes the position from the REQUIRE_AVAILABLE macro and builds the wrapper by hand, because the
// exception should carry the place of the operation that asked, not of this helper. It makes no
// exception for the root; operations that can answer for the root test the flag themselves.
void SnapshotModeFileSystemActor::RequireAvailable(const char* function, const char* file, int32_t line) const {
  if (snapshotUnavailable_) {
    throw ExceptionWrapper<InvalidPathException>(InvalidPathException(), function, file, line);
  }
}

// ---- Life cycle -----------------------------------------------------------------------------------

void SnapshotModeFileSystemActor::OnStart() {
  CallableActor::OnStart();
  const KelsumVersion version = GetKelsumContext().GetKelsumVersion();
  // Below V4 nothing is registered and nodeHelper_ stays unset. From V4 on the helper must come
  // first, since both registrations build their objects from it.
  if (version >= KelsumVersion::V4) {
    nodeHelper_ = NodeKvHelper::Create(version);
    RegisterProcedures();
    RegisterCacheHelpers();
  }
  // The settings have to be in hand before a child is made, because both kinds of child take them
  // in the constructor.
  const ActorRef configManager = FindActor(kConfigManagerName);
  const Config::SettingList settings = AwaitCall(*this, GetCurrentPriority(), configManager,
                                                 &ConfigManagerBase::RegisterActor, std::string(kSettingsSection));
  // The factory runs during the creation, while the settings still exist.
  if (context_.snapshotMode == 1) {
    // Mode 1 gets an ordinary file-system actor working on this actor's context. Mode 2 below gets
    // an actor for all snapshots, which also needs the file store builder. With another value, say
    // 3, child_ stays null and every forwarded call throws.
    child_ = CreateChild(kSingleSnapshotChildName,
                         [&]() -> Actor* { return new FileSystemActor(context_, params_, shares_, settings); });
  } else if (context_.snapshotMode == 2) {
    child_ = CreateChild(kAllSnapshotsChildName, [&]() -> Actor* {
      return new SnapshotsFileSystemActor(context_, params_, fileStoreBuilder_, shares_, settings);
    });
  }
  // Comes last and may throw: in single-snapshot mode an id that the store does not list ends the
  // start with an exception, after the child has been created.
  SubscribeToSnapshots();
}

void SnapshotModeFileSystemActor::OnStop() {
  if (IsSingleSnapshotMode()) {
    // A failed deregistration is logged at debug level and dropped, so that the base class's stop
    // below still runs.
    try {
      AwaitCall(*this, GetCurrentPriority(), context_.metaStore, &SnapshotObservable::DeregisterSnapshotHandler,
                MakeSnapshotHandler());
    } catch (const std::exception& error) {
      ORVIK_LOG_DEBUG(FsLogger(), "*** unsubscribe: " << error.what());
    }
  }
  CallableActor::OnStop();
}

void SnapshotModeFileSystemActor::RegisterProcedures() {
  // Of the client's procedures, those a snapshot's reads run, one after the
  // other; the child over a snapshot registers none itself.
  const auto procedures = FileSystemStoredProcs::ClientProcedures(nodeHelper_);
  // The outer loop fixes the order: GetEntryInfo is registered before ReadDir, wherever the two
  // stand in the list. A name that the list does not contain is passed over without an error.
  for (const char* wanted : {"GetEntryInfo", "ReadDir"}) {
    for (const auto& [name, procedure] : procedures) {
      if (name == wanted) {
        AwaitCall(*this, GetCurrentPriority(), context_.metaStore, &MetaStoreProcControl::RegisterProcedure, name,
                  procedure);
      }
    }
  }
}

void SnapshotModeFileSystemActor::RegisterCacheHelpers() {
  // The builders are registered one at a time, each call awaited before the next. The prefetchers
  // below follow the same pattern.
  for (auto& builder : FileSystemRequestBuilders::GetAll(nodeHelper_, FileSystemRequestLimits{100, 1000})) {
    AwaitCall(*this, GetCurrentPriority(), context_.metaStore, &MetaStoreCacheControl::RegisterRequestBuilder,
              builder);
  }
  for (auto& prefetcher : CreateFileSystemPrefetchers(nodeHelper_, FileSystemPrefetcherLimits{100})) {
    // The prefetcher is moved into the parcel, so the element left in the list must not be used
    // again.
    AwaitCall(*this, GetCurrentPriority(), context_.metaStore, &MetaStoreCacheControl::RegisterCachePrefetcher,
              CachePrefetcherParcel(std::move(prefetcher)));
  }
}

// Wraps this actor and its OnSnapshotChanged method as an event handler. Each call makes a new
// object, so OnStop hands over a different pointer from the one registered, though it names the
// same actor and method.
std::shared_ptr<SnapshotObservable::Handler> SnapshotModeFileSystemActor::MakeSnapshotHandler() {
  return std::make_shared<ActorEventHandler<SnapshotObserver, SnapshotObservable::SnapshotEntry>>(
      GetSelf().lock(), &SnapshotObserver::OnSnapshotChanged);
}

void SnapshotModeFileSystemActor::SubscribeToSnapshots() {
  if (!IsSingleSnapshotMode()) {
    return;
  }
  // Registering also returns the present list of snapshots. The starting state therefore comes
  // from the same call that begins the events, with no separate query that could miss a change in
  // between.
  const std::vector<SnapshotObservable::SnapshotEntry> entries =
      AwaitCall(*this, GetCurrentPriority(), context_.metaStore, &SnapshotObservable::RegisterSnapshotHandler,
                MakeSnapshotHandler());
  CheckSnapshotSync(entries);
}

// Can only raise the flag, never lower it; lowering is left to OnSnapshotSynced. An id missing
// from the list does not reach the log line, because the test throws.
void SnapshotModeFileSystemActor::CheckSnapshotSync(const std::vector<SnapshotObservable::SnapshotEntry>& entries) {
  if (IsSingleSnapshotSynced(entries)) {
    return;
  }
  ORVIK_LOG_INFO(FsLogger(), "Synchronizing snapshot " << context_.snapshotId << " ...");
  snapshotUnavailable_ = true;
}

// Two different negatives are kept apart here: a snapshot that is listed but still incomplete
// gives false, while one that is not listed at all is an error. With id 7 and a list of 5 and 7,
// the result is the synced field of entry 7; with only 5 in the list, the call throws.
bool SnapshotModeFileSystemActor::IsSingleSnapshotSynced(
    const std::vector<SnapshotObservable::SnapshotEntry>& entries) const {
  const auto found = std::find_if(entries.begin(), entries.end(), [&](const SnapshotObservable::SnapshotEntry& e) {
    return e.info.id == context_.snapshotId;
  });
  if (found == entries.end()) {
    ORVIK_THROW(
        InvalidStateException("Snapshot with ID " + std::to_string(context_.snapshotId) + " doesn't exist!"));
  }
  return found->synced;
}

void SnapshotModeFileSystemActor::OnSnapshotChanged(SnapshotObservable::SnapshotEntry entry) {
  // Events arrive for other snapshots as well. With snapshot 7 active, an event for snapshot 9
  // ends here and leaves the flag alone.
  if (!IsSingleSnapshotMode() || entry.info.id != context_.snapshotId) {
    return;
  }
  // Tested before synced, so that a deleted snapshot still marked as synchronised cannot make the
  // file system available again.
  if (!entry.IsAvailable()) {
    ORVIK_LOG_WARNING(FsLogger(),
                      "The active snapshot " << context_.snapshotId << " was deleted. Stopping the process...");
    // Raised before the termination is requested, so calls handled until the process ends meet the
    // unavailable answers and not a snapshot that is gone.
    snapshotUnavailable_ = true;
    RequestTermination("");
    return;
  }
  // An available entry that is not yet synced changes nothing: the flag keeps its value until a
  // later event or SyncAll.
  if (entry.synced) {
    OnSnapshotSynced();
  }
}

void SnapshotModeFileSystemActor::OnSnapshotSynced() {
  // Acts only on the change from unavailable to available. If two synced events arrive in a row,
  // the first clears the flag and notifies the host; the second returns here, so the host is not
  // told twice.
  if (!snapshotUnavailable_) {
    return;
  }
  ORVIK_LOG_INFO(FsLogger(), "Snapshot " << context_.snapshotId << " synced.");
  // Cleared before the notifications, so that a host which reacts by asking again gets the
  // snapshot's own data and not the substitute root.
  snapshotUnavailable_ = false;
  // Without a host object there is nobody to notify, and clearing the flag is all that happens.
  if (context_.hostOS != nullptr) {
    // The root is the one path that was answered as existing while the snapshot was unavailable,
    // and it was shown as empty. What the host may remember about it is therefore out of date: the
    // entry, its metadata and its attributes.
    const Path root;
    context_.hostOS->NotifyEntryChanged(root, FileId());
    context_.hostOS->NotifyMetadataChanged(root);
    context_.hostOS->NotifyAttributeChanged(root, FileId(), std::string());
  }
}

// Stands in for the root entry that the child cannot yet supply. It belongs to the user running
// the process and has the default mode for a directory; fields not set here keep the defaults of
// FsEntry.
FsEntry SnapshotModeFileSystemActor::SyntheticRoot() const {
  FsEntry entry;
  entry.linkId = LinkId(FileId::Root());
  entry.fileId = FileId::Root();
  entry.snapshotId = kLiveFileSystemSnapshotId;
  entry.type = FsEntry::Type::Dir;
  entry.unixUid = ProcessOwner().first;
  entry.unixGid = ProcessOwner().second;
  entry.unixMode = UnixFsPlatformHelper::DefaultUnixMode(static_cast<uint8_t>(FsEntry::Type::Dir));
  return entry;
}

// ---- FileSystem -----------------------------------------------------------------------------------

FsEntry SnapshotModeFileSystemActor::GetEntry(const Path& path, GetFlags::Type flags) {
  // The root must stay visible even without a snapshot, or the host would find nothing at the top.
  // For other paths the exception is the same as for a path that does not exist.
  if (snapshotUnavailable_) {
    if (IsRoot(path)) {
      return SyntheticRoot();
    }
    ORVIK_THROW(InvalidPathException());
  }
  return Forward(&FileSystem::GetEntry, path, flags);
}

FsEntry SnapshotModeFileSystemActor::GetEntryById(const FileContext& context) {
  if (snapshotUnavailable_) {
    // Decided by the file id alone; the rest of the context is not looked at.
    if (context.fileId.IsRoot()) {
      return SyntheticRoot();
    }
    ORVIK_THROW(InvalidPathException());
  }
  return Forward(&FileSystem::GetEntryById, context);
}

FileHandle SnapshotModeFileSystemActor::Create(const Path&, const LockingOptions&) {
  ORVIK_THROW(CannotCreateEntryException(kCannotCreate));
}

FileHandle SnapshotModeFileSystemActor::Open(const Path& path, DesiredAccess::Type access,
                                             const LockingOptions& locking, bool create) {
  // Checked first, so a request to create is refused in the same way whether or not the snapshot
  // is available. Past this point create is false.
  if (create) {
    ORVIK_THROW(CannotCreateEntryException(kCannotCreate));
  }
  if (snapshotUnavailable_) {
    // While the snapshot is unavailable only the root can be opened. The access and locking
    // arguments are not examined in that case.
    if (!IsRoot(path)) {
      ORVIK_THROW(InvalidPathException());
    }
    FileHandle handle;
    handle.fileId = FileId::Root();
    handle.linkId = LinkId(FileId::Root());
    // The number comes from the file-system actor's own source, so this handle, made without the
    // child, draws on the same numbering as the child's.
    handle.handle = FileSystemActor::NextHandleNumber();
    handle.snapshotId = context_.snapshotId;
    handle.type = FsEntry::Type::Dir;
    return handle;
  }
  return Forward(&FileSystem::Open, path, access, locking, create);
}

size_t SnapshotModeFileSystemActor::Read(const FileContext& context, BasicMutableBuffer* buffer, uint64_t offset) {
  // Refuses before the buffer is touched. There is no exception for the root, which has no content
  // to read.
  REQUIRE_AVAILABLE();
  // The child writes through the caller's pointer. Forward waits for the result, so the buffer
  // need only live as long as this call.
  return Forward(&FileSystem::Read, context, buffer, offset);
}

SharedBytes SnapshotModeFileSystemActor::ReadShared(const FileContext& context, uint64_t offset, uint64_t length) {
  REQUIRE_AVAILABLE();
  return Forward(&FileSystem::ReadShared, context, offset, length);
}

void SnapshotModeFileSystemActor::Write(const FileContext&, MemRange, uint64_t) {
  ORVIK_THROW(FileReadOnlyException(kReadOnly));
}

uint64_t SnapshotModeFileSystemActor::Append(const FileContext&, MemRange) {
  ORVIK_THROW(FileReadOnlyException(kReadOnly));
}

// No availability test, so a handle opened while the snapshot was there can still be closed after
// it has been deleted.
void SnapshotModeFileSystemActor::Close(const FileHandle& handle) { Forward(&FileSystem::Close, handle); }

FileHandle SnapshotModeFileSystemActor::CreateLink(const Path&, const Path&) {
  ORVIK_THROW(CannotCreateEntryException(kCannotCreate));
}

SnapshotModeFileSystemActor::Path SnapshotModeFileSystemActor::ReadLink(const Path& path) {
  REQUIRE_AVAILABLE();
  return Forward(&FileSystem::ReadLink, path);
}

SnapshotModeFileSystemActor::Path SnapshotModeFileSystemActor::GetResolvedPath(const Path& path, bool followLast) {
  REQUIRE_AVAILABLE();
  return Forward(&FileSystemResolvedPaths::GetResolvedPath, path, followLast);
}

void SnapshotModeFileSystemActor::SetEndOfFile(const Path&, uint64_t) {
  ORVIK_THROW(FileReadOnlyException(kReadOnly));
}
void SnapshotModeFileSystemActor::SetEndOfFileById(const FileContext&, uint64_t) {
  ORVIK_THROW(FileReadOnlyException(kReadOnly));
}
DeleteOutcome SnapshotModeFileSystemActor::Delete(const Path&) { ORVIK_THROW(FileReadOnlyException(kReadOnly)); }
void SnapshotModeFileSystemActor::ValidateDelete(const Path&, const FileId&) {
  ORVIK_THROW(FileReadOnlyException(kReadOnly));
}
// Refused as a creation, since a move would make a new name at the destination.
MoveOutcome SnapshotModeFileSystemActor::Move(const Path&, const Path&, bool) {
  ORVIK_THROW(CannotCreateEntryException(kCannotCreate));
}
FileHandle SnapshotModeFileSystemActor::CreateDir(const Path&) {
  ORVIK_THROW(CannotCreateEntryException(kCannotCreate));
}
DeleteOutcome SnapshotModeFileSystemActor::DeleteDir(const Path&) { ORVIK_THROW(FileReadOnlyException(kReadOnly)); }

DeleteOutcome SnapshotModeFileSystemActor::DeleteTree(const Path&) { ORVIK_THROW(FileReadOnlyException(kReadOnly)); }

std::vector<FsEntry> SnapshotModeFileSystemActor::ReadDir(const Path& path) {
  // The substitute root lists as empty. IsDirEmpty and DirExists must agree with this: for the
  // root both say true while the flag is set.
  if (snapshotUnavailable_) {
    if (IsRoot(path)) {
      return {};
    }
    ORVIK_THROW(InvalidPathException());
  }
  return Forward(&FileSystem::ReadDir, path);
}

ReadDirResult SnapshotModeFileSystemActor::ReadDirPartial(const Path& path, Tuple cursor, uint64_t maxCount) {
  // The cursor and the maximum count play no part in this answer; the root gives a default result
  // and another path throws.
  if (snapshotUnavailable_) {
    if (IsRoot(path)) {
      return {};
    }
    ORVIK_THROW(InvalidPathException());
  }
  return Forward(&FileSystem::ReadDirPartial, path, std::move(cursor), maxCount);
}

bool SnapshotModeFileSystemActor::IsDirEmpty(const Path& path) {
  if (snapshotUnavailable_) {
    if (IsRoot(path)) {
      return true;
    }
    ORVIK_THROW(InvalidPathException());
  }
  return Forward(&FileSystem::IsDirEmpty, path);
}

bool SnapshotModeFileSystemActor::FileExists(const Path& path) {
  // False for the root as well, because the root is a directory. Existence questions do not throw
  // while the snapshot is unavailable; they answer no.
  if (snapshotUnavailable_) {
    return false;
  }
  return Forward(&FileSystem::FileExists, path);
}

bool SnapshotModeFileSystemActor::DirExists(const Path& path) {
  if (snapshotUnavailable_) {
    return IsRoot(path);
  }
  return Forward(&FileSystem::DirExists, path);
}

ListAttrResult SnapshotModeFileSystemActor::ListAttributes(const Path& path) {
  // Unlike GetEntry, this gives an empty result for any path and does not throw, even for one that
  // would be invalid there. ListAttributesById and GetAttribute do the same.
  if (snapshotUnavailable_) {
    return {};
  }
  return Forward(&FileSystem::ListAttributes, path);
}

ListAttrResult SnapshotModeFileSystemActor::ListAttributesById(const FileContext& context) {
  if (snapshotUnavailable_) {
    return {};
  }
  return Forward(&FileSystem::ListAttributesById, context);
}

GetAttrOutcome SnapshotModeFileSystemActor::GetAttribute(const Path& path, const GetAttrParams& params,
                                                         MutableBuffer* value) {
  // The value buffer is left as it was; the caller has to go by the default outcome.
  if (snapshotUnavailable_) {
    return {};
  }
  return Forward(&FileSystem::GetAttribute, path, params, value);
}

SetAttrResult SnapshotModeFileSystemActor::SetAttribute(const Path&, const SetAttrParams&, const MemRange&) {
  ORVIK_THROW(FileReadOnlyException(kReadOnly));
}
void SnapshotModeFileSystemActor::ValidateRemoveAttribute(const Path&) {
  ORVIK_THROW(FileReadOnlyException(kReadOnly));
}
RemoveAttrOutcome SnapshotModeFileSystemActor::RemoveAttribute(const Path&, std::string) {
  ORVIK_THROW(FileReadOnlyException(kReadOnly));
}

// Size, limits, parameters and statistics do not depend on the snapshot's content being present
// here, so they go to the child without an availability test.
FsSize SnapshotModeFileSystemActor::GetSize() { return Forward(&FileSystem::GetSize); }
FsLimits SnapshotModeFileSystemActor::GetLimits() { return Forward(&FileSystem::GetLimits); }
FileSystemParams SnapshotModeFileSystemActor::GetParams() { return Forward(&FileSystem::GetParams); }
FsStats SnapshotModeFileSystemActor::GetStatistics() { return Forward(&FileSystem::GetStatistics); }
// Flushing is passed on, not refused, so a caller that flushes as a matter of routine gets no
// read-only error from this actor.
void SnapshotModeFileSystemActor::FlushAll() { Forward(&FileSystem::FlushAll); }
void SnapshotModeFileSystemActor::Flush(const FileHandle& handle) { Forward(&FileSystem::Flush, handle); }

PinningOutcome SnapshotModeFileSystemActor::Pin(const Path&) { ORVIK_THROW(NotImplementedException(kNoPinning)); }
PinningOutcome SnapshotModeFileSystemActor::Unpin(const Path&) { ORVIK_THROW(NotImplementedException(kNoPinning)); }
// Even the question is refused: callers get an exception, not false, and must not ask in snapshot
// mode unless they are ready for it.
bool SnapshotModeFileSystemActor::IsPinned(const Path&) { ORVIK_THROW(NotImplementedException(kNoPinning)); }
std::vector<FileId> SnapshotModeFileSystemActor::GetPinnedRootIds() {
  ORVIK_THROW(NotImplementedException(kNoPinning));
}
PreHydrationOutcome SnapshotModeFileSystemActor::PreHydrate(const Path&) {
  ORVIK_THROW(NotImplementedException(kNoPreHydration));
}

// A default stop_token has no stop state, so a synchronisation started this way cannot be
// withdrawn.
void SnapshotModeFileSystemActor::SyncAll() { SyncAll(std::stop_token()); }

void SnapshotModeFileSystemActor::SyncAll(const std::stop_token& withdrawal) {
  // If the child throws, the lines below are skipped and the snapshot stays unavailable.
  Forward(&FileSystem::SyncAll, withdrawal);
  if (IsSingleSnapshotMode()) {
    // Makes the snapshot available as soon as the full synchronisation returns, without waiting
    // for the store's event. When that event comes later, it finds the flag already cleared and
    // does nothing.
    OnSnapshotSynced();
  }
}

// Synchronising chosen files, or a folder as below, leaves the availability flag alone; a part
// does not make the snapshot complete.
void SnapshotModeFileSystemActor::Sync(const std::vector<FileId>& files) { Forward(&FileSystem::Sync, files); }

void SnapshotModeFileSystemActor::SyncFolder(const FileId& folder, SyncDirection direction) {
  Forward(&FileSystem::SyncFolder, folder, direction);
}

// Grants every request without recording it. Two overlapping locks both get true, so a lock here
// does not keep other holders out; writes are refused in any case. With nothing recorded,
// unlocking has nothing to do.
bool SnapshotModeFileSystemActor::LockByteRange(const LockFileParams&) { return true; }
void SnapshotModeFileSystemActor::UnlockByteRange(const UnlockFileParams&) {}
void SnapshotModeFileSystemActor::SetUpdateTime(const Path&, uint64_t) {
  ORVIK_THROW(FileReadOnlyException(kReadOnly));
}
void SnapshotModeFileSystemActor::SetUpdateTimeById(const FileContext&, uint64_t) {
  ORVIK_THROW(FileReadOnlyException(kReadOnly));
}
void SnapshotModeFileSystemActor::SetUnixOwner(const Path&, const UnixPermissions::Owner&) {
  ORVIK_THROW(FileReadOnlyException(kReadOnly));
}
void SnapshotModeFileSystemActor::SetUnixMode(const Path&, uint32_t) {
  ORVIK_THROW(FileReadOnlyException(kReadOnly));
}
void SnapshotModeFileSystemActor::SetUnixModeById(const FileId&, uint32_t) {
  ORVIK_THROW(FileReadOnlyException(kReadOnly));
}
void SnapshotModeFileSystemActor::SuspendSync() { Forward(&FileSystem::SuspendSync); }
void SnapshotModeFileSystemActor::ResumeSync() { Forward(&FileSystem::ResumeSync); }

// The result is a reference to an object that is not this actor's own, so it depends on Forward
// keeping the reference.
const FileSystemPerformance& SnapshotModeFileSystemActor::GetPerformance() {
  return Forward(&FileSystem::GetPerformance);
}

// ---- FileSystemControl ----------------------------------------------------------------------------

ShareAccess::Access SnapshotModeFileSystemActor::GetAccessData(const FileId& id) const {
  return Forward(&FileSystemControl::GetAccessData, id);
}
void SnapshotModeFileSystemActor::ShareGranted(const FileId& id, const boost::uuids::uuid& principal) {
  Forward(&FileSystemControl::ShareGranted, id, principal);
}
void SnapshotModeFileSystemActor::ShareRevoked(const FileId& id, const boost::uuids::uuid& principal,
                                               bool noShareLeft) {
  Forward(&FileSystemControl::ShareRevoked, id, principal, noShareLeft);
}
void SnapshotModeFileSystemActor::SetOnline(bool online) { Forward(&FileSystemControl::SetOnline, online); }
MountOptions SnapshotModeFileSystemActor::GetMountOptions() const {
  return Forward(&FileSystemControl::GetMountOptions);
}
void SnapshotModeFileSystemActor::EnableNotifications(const std::string& rootPoint) {
  Forward(&FileSystemControl::EnableNotifications, rootPoint);
}
void SnapshotModeFileSystemActor::ApplyMountOptions(const MountOptions& options) {
  Forward(&FileSystemControl::ApplyMountOptions, options);
}
void SnapshotModeFileSystemActor::DisableNotifications(const std::optional<MountError>& error) {
  Forward(&FileSystemControl::DisableNotifications, error);
}
void SnapshotModeFileSystemActor::SetHostFlag(bool flag) { Forward(&FileSystemControl::SetHostFlag, flag); }
bool SnapshotModeFileSystemActor::GetHostFlag() { return Forward(&FileSystemControl::GetHostFlag); }
bool SnapshotModeFileSystemActor::IsVirtualRoot() { return Forward(&FileSystemControl::IsVirtualRoot); }
// Refused as a change, although the neighbouring control operations are passed on.
void SnapshotModeFileSystemActor::PurgeSubtree(const Path&) { ORVIK_THROW(FileReadOnlyException(kReadOnly)); }
void SnapshotModeFileSystemActor::PurgeSubtreeById(const FileId&, const FileId&) {
  ORVIK_THROW(FileReadOnlyException(kReadOnly));
}

void SnapshotModeFileSystemActor::RegisterRootPointObserver(const RootPointHandler& handler) {
  // Outside single-snapshot mode the request is dropped without an error, and the handler will not
  // be called through this actor. Deregistration uses the same condition, so it reaches the child
  // exactly in the mode where registration did.
  if (IsSingleSnapshotMode()) {
    Forward(&FileSystemControl::RegisterRootPointObserver, handler);
  }
}

void SnapshotModeFileSystemActor::DeregisterRootPointObserver(const RootPointHandler& handler) {
  if (IsSingleSnapshotMode()) {
    Forward(&FileSystemControl::DeregisterRootPointObserver, handler);
  }
}

// Throws instead of ignoring the call, so whoever sets up the managers must leave this step out in
// snapshot mode.
void SnapshotModeFileSystemActor::InitPinningManager(ActorRefWeak) {
  ORVIK_THROW(NotImplementedException(kNoPinning));
}
void SnapshotModeFileSystemActor::InitPreHydrationManager(ActorRefWeak) {
  ORVIK_THROW(NotImplementedException(kNoPreHydration));
}

// ---- Auth::AccessChangeObserver -------------------------------------------------------------------

void SnapshotModeFileSystemActor::OnAccessChanged(const ShareAccessList& shares) {
  Forward(&Auth::AccessChangeObserver::OnAccessChanged, shares);
}

// ---- FileSystemExtended ---------------------------------------------------------------------------

SnapshotModeFileSystemActor::Path SnapshotModeFileSystemActor::GetEntryPath(const FileId& id, uint32_t snapshotId) {
  // The root's path is known without the store, so it is answered ahead of the availability test
  // and for any snapshot id.
  if (id.IsRoot()) {
    return {};
  }
  REQUIRE_AVAILABLE();
  return Forward(&FileSystemExtended::GetEntryPath, id, snapshotId);
}

// Carries the pinning text, so callers see the subtree test refused as part of that feature.
bool SnapshotModeFileSystemActor::IsInSubtree(const FileId&, const FileId&) {
  ORVIK_THROW(NotImplementedException(kNoPinning));
}

FsEntry SnapshotModeFileSystemActor::GetEntryByIdOptionallyDecrypted(const FileContext& context) {
  return Forward(&FileSystemExtended::GetEntryByIdOptionallyDecrypted, context);
}

FsEntry SnapshotModeFileSystemActor::GetEntryWithParentIdHint(const GetEntryHintParams& params) {
  return Forward(&FileSystemExtended::GetEntryWithParentIdHint, params);
}

std::vector<FsEntryStateRecord> SnapshotModeFileSystemActor::GetEntriesState(const std::vector<Path>& paths) {
  // One record per path, in the same order, with duplicates answered separately. For three paths
  // where the second fails, records 0 and 2 are filled and record 1 keeps its defaults. An empty
  // input gives an empty result.
  std::vector<FsEntryStateRecord> states(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    try {
      // The external-file mark is the only field set here. The throw for a missing child is caught
      // below as well, so in that state the caller gets default records and no error.
      states[i].isExternalFile = IsExternalFile(paths[i], context_.snapshotId);
    } catch (const InternalErrorException& error) {
      // An internal error is reported at error level with its original message; other failures
      // appear only in the debug log.
      ORVIK_LOG_ERROR(FsLogger(), "InternalErrorException: " << GetOriginalExceptionMessage(error));
      ORVIK_LOG_DEBUG(FsLogger(), CurrentExceptionToString("*** ", ExceptionDetails::Level::Detailed));
    } catch (...) {
      // One path's failure must not cost the others their answer.
      ORVIK_LOG_DEBUG(FsLogger(), CurrentExceptionToString("*** ", ExceptionDetails::Level::Detailed));
    }
  }
  return states;
}

std::vector<PinnedEntryInfo> SnapshotModeFileSystemActor::GetPinnedRootsInfo() {
  ORVIK_THROW(NotImplementedException(kNoPinning));
}
std::vector<PreHydrationEntryInfo> SnapshotModeFileSystemActor::GetPreHydrationRoots() {
  ORVIK_THROW(NotImplementedException(kNoPreHydration));
}
FsEntryState::RemoteData SnapshotModeFileSystemActor::GetRemoteUploadState(const Path&) {
  ORVIK_THROW(NotImplementedException());
}
std::string SnapshotModeFileSystemActor::GetDirectLink(const Path&, int32_t) {
  ORVIK_THROW(NotImplementedException(kNoDirectLink));
}

// The snapshot id is the caller's. GetEntriesState passes the one from the context.
bool SnapshotModeFileSystemActor::IsExternalFile(const Path& path, uint32_t snapshotId) {
  return Forward(&FileSystemExtended::IsExternalFile, path, snapshotId);
}

// ---- FileSystemInternal ---------------------------------------------------------------------------

FileId SnapshotModeFileSystemActor::GetEntryId(const Path& path, bool followLink) {
  // While the snapshot is unavailable this throws for the root too, whereas GetEntryType below
  // still answers that the root is a directory.
  REQUIRE_AVAILABLE();
  return Forward(&FileSystemInternal::GetEntryId, path, followLink);
}

FsEntry::Type SnapshotModeFileSystemActor::GetEntryType(const Path& path, bool followLink) {
  if (snapshotUnavailable_) {
    if (IsRoot(path)) {
      return FsEntry::Type::Dir;
    }
    ORVIK_THROW(InvalidPathException());
  }
  return Forward(&FileSystemInternal::GetEntryType, path, followLink);
}

FileId SnapshotModeFileSystemActor::GetEntryParentId(const FileId& id, uint32_t snapshotId) {
  REQUIRE_AVAILABLE();
  return Forward(&FileSystemInternal::GetEntryParentId, id, snapshotId);
}

PreloadDirEntriesResult SnapshotModeFileSystemActor::ReadDirForPinning(const FileId& dir, uint32_t snapshotId) {
  // Listing for pinning is an ordinary read and is served, although pinning itself is refused.
  REQUIRE_AVAILABLE();
  return Forward(&FileSystemInternal::ReadDirForPinning, dir, snapshotId);
}

std::vector<FileId> SnapshotModeFileSystemActor::ReadDirForPrefetch(const FileId& dir, uint32_t count,
                                                                    uint32_t snapshotId) {
  REQUIRE_AVAILABLE();
  return Forward(&FileSystemInternal::ReadDirForPrefetch, dir, count, snapshotId);
}

FsEntryResult SnapshotModeFileSystemActor::GetEncryptedEntry(const FileId& id, uint32_t snapshotId) {
  REQUIRE_AVAILABLE();
  return Forward(&FileSystemInternal::GetEncryptedEntry, id, snapshotId);
}

// Lists of files to lock ahead are refused with an exception, in contrast to LockByteRange, which
// accepts everything.
PrelockListGen::FilePrelockList SnapshotModeFileSystemActor::ListLockableSiblings(const FileId&) {
  ORVIK_THROW(NotImplementedException(kNoLocking));
}
PrelockListGen::FilePrelockList SnapshotModeFileSystemActor::GenerateFutureFileIds(uint64_t) {
  ORVIK_THROW(NotImplementedException(kNoLocking));
}

void SnapshotModeFileSystemActor::ImposePullDataBarrier(const VecFileIds& files) {
  Forward(&FileSystemInternal::ImposePullDataBarrier, files);
}

bool SnapshotModeFileSystemActor::GetFileMetadata(const FileId& id, FileMetadata* metadata) const {
  // On refusal the caller's metadata object is untouched. The same holds for the entry passed to
  // FillOsAttributes and FillMetadata.
  REQUIRE_AVAILABLE();
  return Forward(&FileSystemInternal::GetFileMetadata, id, metadata);
}

void SnapshotModeFileSystemActor::FillOsAttributes(FsEntry* entry) const {
  REQUIRE_AVAILABLE();
  Forward(&FileSystemInternal::FillOsAttributes, entry);
}

bool SnapshotModeFileSystemActor::FillMetadata(FsEntry* entry) const {
  REQUIRE_AVAILABLE();
  return Forward(&FileSystemInternal::FillMetadata, entry);
}

std::vector<FileId> SnapshotModeFileSystemActor::FilesTheHubMayHold(const std::vector<FileId>& files) {
  return Forward(&FileSystemInternal::FilesTheHubMayHold, files);
}

void SnapshotModeFileSystemActor::InvalidateCache(const std::vector<FileId>& files) {
  Forward(&FileSystemInternal::InvalidateCache, files);
}

// Passed on like Sync, and likewise without effect on the availability flag.
void SnapshotModeFileSystemActor::SyncFiles(const std::vector<FileId>& files) {
  Forward(&FileSystemInternal::SyncFiles, files);
}

void SnapshotModeFileSystemActor::LocksLost(const std::vector<FileId>& files, const std::vector<uint64_t>& handles) {
  Forward(&FileSystemInternal::LocksLost, files, handles);
}

// ---- Config::Configurable and SnapshotActorProvider -----------------------------------------------

void SnapshotModeFileSystemActor::ApplySettings(const Config::SettingList& settings) {
  // The child got its first settings through its constructor; this is how later ones reach it.
  Forward(&Config::Configurable::ApplySettings, settings);
}

Config::EffectiveConfigMap SnapshotModeFileSystemActor::GetSettings() {
  return Forward(&Config::Configurable::GetSettings);
}

std::vector<std::pair<std::string, Config::ConfigApplyStatus>> SnapshotModeFileSystemActor::GetExtraSettings() {
  return Forward(&Config::Configurable::GetExtraSettings);
}

// The choice of the actor for a snapshot id is the child's; without a child this throws like any
// forwarded call.
ActorRef SnapshotModeFileSystemActor::GetFSActor(uint32_t snapshotId) {
  return Forward(&SnapshotActorProvider::GetFSActor, snapshotId);
}
