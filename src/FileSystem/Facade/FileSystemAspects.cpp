#include "FileSystem/Facade/FileSystemAspects.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "Actors/ActorCall.h"
#include "Common/ExceptionWrapper.h"
#include "FileSystem/Actor/FileSystemActorRecords.h"
#include "FileSystem/Locking/FileLockingRecords.h"
#include "Metadata/DirReaderCommon.h"
#include "Platform/Unix/FsPlatformHelperBase.h"

FileSystemAspects::FileSystemAspects(ActorRef fileSystem, ActorRef auditor,
                                     const MonotonicClockFactory& clockFactory)
    : fileSystem_(std::move(fileSystem)),
      auditor_(std::move(auditor)),
      auditClock_("AuditTimeProvider", clockFactory) {}

FileSystemAspects::~FileSystemAspects() = default;

template <typename M, typename... Args>
decltype(auto) FileSystemAspects::Call(M method, Args&&... args) {
  // Inside a resumable actor's call the call is awaited there, else the
  // thread blocks; priority 0 either way, not the serving message's.
  return SyncCall(0, fileSystem_, method, std::forward<Args>(args)...);
}

void FileSystemAspects::AuditSettingChanges(std::optional<bool> fsEvents) {
  if (!fsEvents) {
    return;
  }
  ORVIK_LOG_DEBUG(logger_, "AuditFsEvents: " << (*fsEvents ? "enabled" : "disabled"));
  auditing_.store(*fsEvents);
}

// ---- FileSystem -----------------------------------------------------------------------------------

FsEntry FileSystemAspects::GetEntry(const Path& path, FileSystem::GetFlags::Type flags) {
  return Call(&FileSystem::GetEntry, path, flags);
}

FsEntry FileSystemAspects::GetEntryById(const FileContext& context) {
  return Call(&FileSystem::GetEntryById, context);
}

FileHandle FileSystemAspects::Create(const Path& path, const LockingOptions& locking) {
  FileHandle handle = Call(&FileSystem::Create, path, locking);
  AuditFsOperation(AuditOperation::FileCreate, handle.fileId, path, std::nullopt);
  return handle;
}

FileHandle FileSystemAspects::Open(const Path& path, DesiredAccess::Type access, const LockingOptions& locking,
                                   bool create) {
  FileHandle handle = Call(&FileSystem::Open, path, access, locking, create);
  // An open that may create reports itself as a create, also when the file
  // was there already.
  if (create) {
    AuditFsOperation(AuditOperation::FileCreate, handle.fileId, path, std::nullopt);
  }
  return handle;
}

size_t FileSystemAspects::Read(const FileContext& context, BasicMutableBuffer* buffer, uint64_t offset) {
  return Call(&FileSystem::Read, context, buffer, offset);
}

void FileSystemAspects::Write(const FileContext& context, MemRange data, uint64_t offset) {
  Call(&FileSystem::Write, context, data, offset);
}

void FileSystemAspects::Close(const FileHandle& handle) { Call(&FileSystem::Close, handle); }

FileHandle FileSystemAspects::CreateLink(const Path& path, const Path& target) {
  FileHandle handle = Call(&FileSystem::CreateLink, path, target);
  AuditFsOperation(AuditOperation::SymlinkCreate, handle.fileId, path, target);
  return handle;
}

FileSystemAspects::Path FileSystemAspects::ReadLink(const Path& path) { return Call(&FileSystem::ReadLink, path); }

void FileSystemAspects::SetEndOfFile(const Path& path, uint64_t size) {
  Call(&FileSystem::SetEndOfFile, path, size);
}

void FileSystemAspects::SetEndOfFileById(const FileContext& context, uint64_t size) {
  Call(&FileSystem::SetEndOfFileById, context, size);
}

DeleteOutcome FileSystemAspects::Delete(const Path& path) {
  DeleteOutcome outcome = Call(&FileSystem::Delete, path);
  AuditFsOperation(AuditOperation::FileDelete, outcome.fileId, path, std::nullopt);
  return outcome;
}

void FileSystemAspects::ValidateDelete(const Path& path, const FileId& id) {
  Call(&FileSystem::ValidateDelete, path, id);
}

MoveOutcome FileSystemAspects::Move(const Path& source, const Path& destination, bool replace) {
  MoveOutcome outcome = Call(&FileSystem::Move, source, destination, replace);
  AuditFsOperation(AuditOperation::Move, outcome.fileId, source, destination);
  return outcome;
}

FileHandle FileSystemAspects::CreateDir(const Path& path) {
  FileHandle handle = Call(&FileSystem::CreateDir, path);
  AuditFsOperation(AuditOperation::DirectoryCreate, handle.fileId, path, std::nullopt);
  return handle;
}

DeleteOutcome FileSystemAspects::DeleteDir(const Path& path) {
  DeleteOutcome outcome = Call(&FileSystem::DeleteDir, path);
  AuditFsOperation(AuditOperation::DirectoryDelete, outcome.fileId, path, std::nullopt);
  return outcome;
}

std::vector<FsEntry> FileSystemAspects::ReadDir(const Path& path) { return Call(&FileSystem::ReadDir, path); }

ReadDirResult FileSystemAspects::ReadDirPartial(const Path& path, Tuple cursor, uint64_t maxCount) {
  return Call(&FileSystem::ReadDirPartial, path, std::move(cursor), maxCount);
}

bool FileSystemAspects::IsDirEmpty(const Path& path) { return Call(&FileSystem::IsDirEmpty, path); }

bool FileSystemAspects::FileExists(const Path& path) { return Call(&FileSystem::FileExists, path); }

bool FileSystemAspects::DirExists(const Path& path) { return Call(&FileSystem::DirExists, path); }

ListAttrResult FileSystemAspects::ListAttributes(const Path& path) {
  return Call(&FileSystem::ListAttributes, path);
}

ListAttrResult FileSystemAspects::ListAttributesById(const FileContext& context) {
  return Call(&FileSystem::ListAttributesById, context);
}

GetAttrOutcome FileSystemAspects::GetAttribute(const Path& path, const GetAttrParams& params, MutableBuffer* value) {
  return Call(&FileSystem::GetAttribute, path, params, value);
}

SetAttrResult FileSystemAspects::SetAttribute(const Path& path, const SetAttrParams& params, const MemRange& value) {
  SetAttrResult result = Call(&FileSystem::SetAttribute, path, params, value);
  AuditAttribute(AuditOperation::ExtendedAttributeSet, result.id, path, params.name);
  return result;
}

void FileSystemAspects::ValidateRemoveAttribute(const Path& path) {
  Call(&FileSystem::ValidateRemoveAttribute, path);
}

RemoveAttrOutcome FileSystemAspects::RemoveAttribute(const Path& path, std::string name) {
  RemoveAttrOutcome outcome = Call(&FileSystem::RemoveAttribute, path, name);
  AuditAttribute(AuditOperation::ExtendedAttributeDelete, outcome.id, path, name);
  return outcome;
}

FsSize FileSystemAspects::GetSize() { return Call(&FileSystem::GetSize); }

FsLimits FileSystemAspects::GetLimits() { return Call(&FileSystem::GetLimits); }

FileSystemParams FileSystemAspects::GetParams() { return Call(&FileSystem::GetParams); }

FsStats FileSystemAspects::GetStatistics() { return Call(&FileSystem::GetStatistics); }

void FileSystemAspects::FlushAll() { Call(&FileSystem::FlushAll); }

void FileSystemAspects::Flush(const FileHandle& handle) { Call(&FileSystem::Flush, handle); }

PinningOutcome FileSystemAspects::Pin(const Path& path) {
  PinningOutcome outcome = Call(&FileSystem::Pin, path);
  AuditFsOperation(AuditOperation::Pin, outcome.fileId, path, std::nullopt);
  return outcome;
}

PinningOutcome FileSystemAspects::Unpin(const Path& path) {
  PinningOutcome outcome = Call(&FileSystem::Unpin, path);
  AuditFsOperation(AuditOperation::Unpin, outcome.fileId, path, std::nullopt);
  return outcome;
}

bool FileSystemAspects::IsPinned(const Path& path) { return Call(&FileSystem::IsPinned, path); }

std::vector<FileId> FileSystemAspects::GetPinnedRootIds() { return Call(&FileSystem::GetPinnedRootIds); }

PreHydrationOutcome FileSystemAspects::PreHydrate(const Path& path) {
  PreHydrationOutcome outcome = Call(&FileSystem::PreHydrate, path);
  AuditFsOperation(AuditOperation::PreHydrate, outcome.fileId, path, std::nullopt);
  return outcome;
}

void FileSystemAspects::SyncAll() { Call(&FileSystem::SyncAll); }

void FileSystemAspects::Sync(const std::vector<FileId>& files) { Call(&FileSystem::Sync, files); }

void FileSystemAspects::SyncFolder(const FileId& folder, SyncDirection direction) {
  Call(&FileSystem::SyncFolder, folder, direction);
}

bool FileSystemAspects::LockByteRange(const LockFileParams& params) {
  return Call(&FileSystem::LockByteRange, params);
}

void FileSystemAspects::UnlockByteRange(const UnlockFileParams& params) {
  Call(&FileSystem::UnlockByteRange, params);
}

void FileSystemAspects::SetUpdateTime(const Path& path, uint64_t time) {
  Call(&FileSystem::SetUpdateTime, path, time);
}

void FileSystemAspects::SetUpdateTimeById(const FileContext& context, uint64_t time) {
  Call(&FileSystem::SetUpdateTimeById, context, time);
}

void FileSystemAspects::SetUnixOwner(const Path& path, const UnixPermissions::Owner& owner) {
  Call(&FileSystem::SetUnixOwner, path, owner);
}

void FileSystemAspects::SetUnixMode(const Path& path, uint32_t mode) { Call(&FileSystem::SetUnixMode, path, mode); }

void FileSystemAspects::SetUnixModeById(const FileId& id, uint32_t mode) {
  Call(&FileSystem::SetUnixModeById, id, mode);
}

void FileSystemAspects::SuspendSync() { Call(&FileSystem::SuspendSync); }

void FileSystemAspects::ResumeSync() { Call(&FileSystem::ResumeSync); }

const FileSystemPerformance& FileSystemAspects::GetPerformance() { return Call(&FileSystem::GetPerformance); }

// ---- FileSystemExtended ---------------------------------------------------------------------------

FileSystemAspects::Path FileSystemAspects::GetEntryPath(const FileId& id, uint32_t snapshotId) {
  return Call(&FileSystemExtended::GetEntryPath, id, snapshotId);
}

bool FileSystemAspects::IsInSubtree(const FileId& root, const FileId& id) {
  return Call(&FileSystemExtended::IsInSubtree, root, id);
}

FsEntry FileSystemAspects::GetEntryByIdOptionallyDecrypted(const FileContext& context) {
  return Call(&FileSystemExtended::GetEntryByIdOptionallyDecrypted, context);
}

FsEntry FileSystemAspects::GetEntryWithParentIdHint(const GetEntryHintParams& params) {
  return Call(&FileSystemExtended::GetEntryWithParentIdHint, params);
}

std::vector<FsEntryStateRecord> FileSystemAspects::GetEntriesState(const std::vector<Path>& paths) {
  return Call(&FileSystemExtended::GetEntriesState, paths);
}

std::vector<PinnedEntryInfo> FileSystemAspects::GetPinnedRootsInfo() {
  return Call(&FileSystemExtended::GetPinnedRootsInfo);
}

std::vector<PreHydrationEntryInfo> FileSystemAspects::GetPreHydrationRoots() {
  return Call(&FileSystemExtended::GetPreHydrationRoots);
}

FsEntryState::RemoteData FileSystemAspects::GetRemoteUploadState(const Path& path) {
  return Call(&FileSystemExtended::GetRemoteUploadState, path);
}

std::string FileSystemAspects::GetDirectLink(const Path& path, int32_t kind) {
  return Call(&FileSystemExtended::GetDirectLink, path, kind);
}

bool FileSystemAspects::IsExternalFile(const Path& path, uint32_t snapshotId) {
  return Call(&FileSystemExtended::IsExternalFile, path, snapshotId);
}

// ---- ExternalFiles --------------------------------------------------------------------------------

FileHandle FileSystemAspects::CreateSingleObjectFile(const Path& path, const std::string& dataStoreName,
                                                     const std::string& objectId,
                                                     const std::optional<SingleObjectFileMetadata>& metadata) {
  return Call(&ExternalFiles::CreateSingleObjectFile, path, dataStoreName, objectId, metadata);
}

ExternalFileInfo FileSystemAspects::GetExternalFileInfo(const Path& path) {
  return Call(&ExternalFiles::GetExternalFileInfo, path);
}

FileHandle FileSystemAspects::CreateHttpFile(const Path& path, const std::string& url,
                                             std::optional<uint64_t> size) {
  return Call(&ExternalFiles::CreateHttpFile, path, url, size);
}

void FileSystemAspects::UpdateHttpFileUrl(const Path& path, const std::string& url, std::optional<uint64_t> size) {
  Call(&ExternalFiles::UpdateHttpFileUrl, path, url, size);
}

// ---- FileSystemAudit ------------------------------------------------------------------------------

void FileSystemAspects::AuditHandleAccess(const FileHandle& handle) {
  if (handle.wasRead) {
    AuditFsOperation(AuditOperation::FileRead, handle.fileId, handle.path, std::nullopt);
  }
  if (handle.wasWritten) {
    AuditFsOperation(AuditOperation::FileWritten, handle.fileId, handle.path, std::nullopt);
  }
}

void FileSystemAspects::AuditFsOperation(AuditOperation::Type type, const FileId& id, const Path& path,
                                         const std::optional<Path>& target) {
  if (!auditing_.load()) {
    return;
  }
  try {
    ThreadMutexLock lock(auditMutex_);
    // The hub's clock in milliseconds, one later than the last event's at
    // least, so that two events never carry one time.
    const auto now = static_cast<uint64_t>(std::max<int64_t>(auditClock_.GetHubTime() / 1000, 0));
    lastAuditTime_ = std::max(now, lastAuditTime_ + 1);
    std::optional<std::string> targetText;
    if (target) {
      targetText = target->string();
    }
    AuditFsEvent event = MakeAuditFsEvent(type, id, path.string(), targetText, lastAuditTime_);
    SendCall(auditor_, &AuditorBase::Put, std::move(event));
  } catch (const std::exception& e) {
    ORVIK_LOG_ERROR(logger_, "The audit event " << static_cast<int>(type) << " of " << path.string()
                                                << " was not sent: " << GetOriginalExceptionMessage(e));
  }
}

void FileSystemAspects::AuditAttribute(AuditOperation::Type type, const FileId& id, const Path& path,
                                       const std::string& name) {
  if (!name.empty() && name.front() == '$') {
    return;
  }
  AuditFsOperation(type, id, path, std::nullopt);
}

// ---- TimeSync -------------------------------------------------------------------------------------

void FileSystemAspects::OnHubTimeInfo(const HubTimeInfo& sample) {
  ThreadMutexLock lock(auditMutex_);
  auditClock_.ApplyHubTimeSample(sample);
}
