#include "FileSystem/Facade/FileSystemAspects.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "Actors/ActorCall.h"
#include "Audit/Utils/AccessCommon.h"
#include "Common/ExceptionWrapper.h"
#include "FileSystem/Actor/FileSystemActorInterfaces.h"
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

void FileSystemAspects::SetAdministrator(bool administrator) {
  administrator_.exchange(administrator);
  ORVIK_LOG_DEBUG(logger_, "FileSystemAspects: Admin status updated to: " << (administrator ? "true" : "false"));
}

void FileSystemAspects::CheckAccess(AuditRestrictType type, const Path& path,
                                    const std::optional<Path>& target) const {
  CheckAuditDirAccess(type, administrator_.load(), path, target);
}

void FileSystemAspects::CheckAccessById(AuditRestrictType type, const FileId& id) {
  const bool administrator = administrator_.load();
  // The rule consults the entry's place only for these; the question to the
  // actor is spared where the answer cannot change the verdict.
  const bool needsPlace =
      !(administrator && (type == AuditRestrictType::Read || type == AuditRestrictType::ReadAttributes ||
                          type == AuditRestrictType::Pin || type == AuditRestrictType::Delete)) &&
      static_cast<uint8_t>(type) <= static_cast<uint8_t>(AuditRestrictType::Delete);
  std::optional<bool> inside;
  if (needsPlace && !id.IsReservedId5()) {
    inside = IsInsideAuditDirById(id);
  }
  CheckAuditDirAccessById(inside, type, administrator, id);
}

std::optional<bool> FileSystemAspects::IsInsideAuditDirById(const FileId& id) {
  {
    ThreadMutexLock lock(placeMutex_);
    const auto known = places_.find(id);
    if (known != places_.end()) {
      return known->second;
    }
  }
  bool inside = false;
  try {
    inside = Call(&FileSystemControl::GetAccessData, id).insideAuditDir.value_or(false);
  } catch (const std::exception&) {
    // No keys for the id: the entry cannot be one the audit share opens,
    // so the actor answers the operation itself, with its own error.
    return std::nullopt;
  }
  ThreadMutexLock lock(placeMutex_);
  if (places_.size() >= kMaxKnownPlaces) {
    places_.clear();
  }
  places_.emplace(id, inside);
  return inside;
}

std::vector<FsEntry> FileSystemAspects::Visible(std::vector<FsEntry> entries) const {
  if (!administrator_.load()) {
    HideAuditDirEntry(&entries);
  }
  return entries;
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
  CheckAccess(AuditRestrictType::Read, path);
  return Call(&FileSystem::GetEntry, path, flags);
}

FsEntry FileSystemAspects::GetEntryById(const FileContext& context) {
  CheckAccessById(AuditRestrictType::Read, FileId(context.linkId));
  return Call(&FileSystem::GetEntryById, context);
}

FileHandle FileSystemAspects::Create(const Path& path, const LockingOptions& locking) {
  CheckAccess(AuditRestrictType::Create, path);
  FileHandle handle = Call(&FileSystem::Create, path, locking);
  AuditFsOperation(AuditOperation::FileCreate, handle.fileId, path, std::nullopt);
  return handle;
}

FileHandle FileSystemAspects::Open(const Path& path, DesiredAccess::Type access, const LockingOptions& locking,
                                   bool create) {
  // Administrators read the logs: an open that only reads is a read; one
  // that may write or create is refused inside for everybody.
  const bool readOnly = !create && (access & (DesiredAccess::kWrite | DesiredAccess::kParentWrite)) == 0;
  CheckAccess(readOnly ? AuditRestrictType::Read : AuditRestrictType::Create, path);
  FileHandle handle = Call(&FileSystem::Open, path, access, locking, create);
  // An open that may create reports itself as a create, also when the file
  // was there already.
  if (create) {
    AuditFsOperation(AuditOperation::FileCreate, handle.fileId, path, std::nullopt);
  }
  return handle;
}

size_t FileSystemAspects::Read(const FileContext& context, BasicMutableBuffer* buffer, uint64_t offset) {
  CheckAccessById(AuditRestrictType::Read, FileId(context.linkId));
  return Call(&FileSystem::Read, context, buffer, offset);
}

void FileSystemAspects::Write(const FileContext& context, MemRange data, uint64_t offset) {
  CheckAccessById(AuditRestrictType::Create, FileId(context.linkId));
  Call(&FileSystem::Write, context, data, offset);
}

void FileSystemAspects::Close(const FileHandle& handle) { Call(&FileSystem::Close, handle); }

FileHandle FileSystemAspects::CreateLink(const Path& path, const Path& target) {
  CheckAccess(AuditRestrictType::CreateLink, path, target);
  FileHandle handle = Call(&FileSystem::CreateLink, path, target);
  AuditFsOperation(AuditOperation::SymlinkCreate, handle.fileId, path, target);
  return handle;
}

FileSystemAspects::Path FileSystemAspects::ReadLink(const Path& path) {
  CheckAccess(AuditRestrictType::Read, path);
  return Call(&FileSystem::ReadLink, path);
}

void FileSystemAspects::SetEndOfFile(const Path& path, uint64_t size) {
  CheckAccess(AuditRestrictType::Create, path);
  Call(&FileSystem::SetEndOfFile, path, size);
}

void FileSystemAspects::SetEndOfFileById(const FileContext& context, uint64_t size) {
  CheckAccessById(AuditRestrictType::Create, FileId(context.linkId));
  Call(&FileSystem::SetEndOfFileById, context, size);
}

DeleteOutcome FileSystemAspects::Delete(const Path& path) {
  CheckAccess(AuditRestrictType::Delete, path);
  DeleteOutcome outcome = Call(&FileSystem::Delete, path);
  AuditFsOperation(AuditOperation::FileDelete, outcome.fileId, path, std::nullopt);
  return outcome;
}

void FileSystemAspects::ValidateDelete(const Path& path, const FileId& id) {
  CheckAccess(AuditRestrictType::Delete, path);
  Call(&FileSystem::ValidateDelete, path, id);
}

MoveOutcome FileSystemAspects::Move(const Path& source, const Path& destination, bool replace) {
  CheckAccess(AuditRestrictType::Move, source, destination);
  MoveOutcome outcome = Call(&FileSystem::Move, source, destination, replace);
  AuditFsOperation(AuditOperation::Move, outcome.fileId, source, destination);
  return outcome;
}

FileHandle FileSystemAspects::CreateDir(const Path& path) {
  CheckAccess(AuditRestrictType::Create, path);
  FileHandle handle = Call(&FileSystem::CreateDir, path);
  AuditFsOperation(AuditOperation::DirectoryCreate, handle.fileId, path, std::nullopt);
  return handle;
}

DeleteOutcome FileSystemAspects::DeleteDir(const Path& path) {
  CheckAccess(AuditRestrictType::Delete, path);
  DeleteOutcome outcome = Call(&FileSystem::DeleteDir, path);
  AuditFsOperation(AuditOperation::DirectoryDelete, outcome.fileId, path, std::nullopt);
  return outcome;
}

std::vector<FsEntry> FileSystemAspects::ReadDir(const Path& path) {
  CheckAccess(AuditRestrictType::Read, path);
  return Visible(Call(&FileSystem::ReadDir, path));
}

ReadDirResult FileSystemAspects::ReadDirPartial(const Path& path, Tuple cursor, uint64_t maxCount) {
  CheckAccess(AuditRestrictType::Read, path);
  ReadDirResult result = Call(&FileSystem::ReadDirPartial, path, std::move(cursor), maxCount);
  result.entries = Visible(std::move(result.entries));
  return result;
}

bool FileSystemAspects::IsDirEmpty(const Path& path) {
  CheckAccess(AuditRestrictType::Read, path);
  return Call(&FileSystem::IsDirEmpty, path);
}

bool FileSystemAspects::FileExists(const Path& path) {
  CheckAccess(AuditRestrictType::Read, path);
  return Call(&FileSystem::FileExists, path);
}

bool FileSystemAspects::DirExists(const Path& path) {
  CheckAccess(AuditRestrictType::Read, path);
  return Call(&FileSystem::DirExists, path);
}

ListAttrResult FileSystemAspects::ListAttributes(const Path& path) {
  CheckAccess(AuditRestrictType::ReadAttributes, path);
  return Call(&FileSystem::ListAttributes, path);
}

ListAttrResult FileSystemAspects::ListAttributesById(const FileContext& context) {
  CheckAccessById(AuditRestrictType::ReadAttributes, FileId(context.linkId));
  return Call(&FileSystem::ListAttributesById, context);
}

GetAttrOutcome FileSystemAspects::GetAttribute(const Path& path, const GetAttrParams& params, MutableBuffer* value) {
  CheckAccess(AuditRestrictType::ReadAttributes, path);
  return Call(&FileSystem::GetAttribute, path, params, value);
}

SetAttrResult FileSystemAspects::SetAttribute(const Path& path, const SetAttrParams& params, const MemRange& value) {
  CheckAccess(AuditRestrictType::WriteAttributes, path);
  SetAttrResult result = Call(&FileSystem::SetAttribute, path, params, value);
  AuditAttribute(AuditOperation::ExtendedAttributeSet, result.id, path, params.name);
  return result;
}

void FileSystemAspects::ValidateRemoveAttribute(const Path& path) {
  CheckAccess(AuditRestrictType::WriteAttributes, path);
  Call(&FileSystem::ValidateRemoveAttribute, path);
}

RemoveAttrOutcome FileSystemAspects::RemoveAttribute(const Path& path, std::string name) {
  CheckAccess(AuditRestrictType::WriteAttributes, path);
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
  CheckAccess(AuditRestrictType::Pin, path);
  PinningOutcome outcome = Call(&FileSystem::Pin, path);
  AuditFsOperation(AuditOperation::Pin, outcome.fileId, path, std::nullopt);
  return outcome;
}

PinningOutcome FileSystemAspects::Unpin(const Path& path) {
  CheckAccess(AuditRestrictType::Pin, path);
  PinningOutcome outcome = Call(&FileSystem::Unpin, path);
  AuditFsOperation(AuditOperation::Unpin, outcome.fileId, path, std::nullopt);
  return outcome;
}

bool FileSystemAspects::IsPinned(const Path& path) {
  CheckAccess(AuditRestrictType::Pin, path);
  return Call(&FileSystem::IsPinned, path);
}

std::vector<FileId> FileSystemAspects::GetPinnedRootIds() { return Call(&FileSystem::GetPinnedRootIds); }

PreHydrationOutcome FileSystemAspects::PreHydrate(const Path& path) {
  CheckAccess(AuditRestrictType::PreHydrate, path);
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
  CheckAccess(AuditRestrictType::WriteAttributes, path);
  Call(&FileSystem::SetUpdateTime, path, time);
}

void FileSystemAspects::SetUpdateTimeById(const FileContext& context, uint64_t time) {
  CheckAccessById(AuditRestrictType::WriteAttributes, FileId(context.linkId));
  Call(&FileSystem::SetUpdateTimeById, context, time);
}

void FileSystemAspects::SetUnixOwner(const Path& path, const UnixPermissions::Owner& owner) {
  CheckAccess(AuditRestrictType::WriteAttributes, path);
  Call(&FileSystem::SetUnixOwner, path, owner);
}

void FileSystemAspects::SetUnixMode(const Path& path, uint32_t mode) {
  CheckAccess(AuditRestrictType::WriteAttributes, path);
  Call(&FileSystem::SetUnixMode, path, mode);
}

void FileSystemAspects::SetUnixModeById(const FileId& id, uint32_t mode) {
  CheckAccessById(AuditRestrictType::WriteAttributes, id);
  Call(&FileSystem::SetUnixModeById, id, mode);
}

void FileSystemAspects::SuspendSync() { Call(&FileSystem::SuspendSync); }

void FileSystemAspects::ResumeSync() { Call(&FileSystem::ResumeSync); }

const FileSystemPerformance& FileSystemAspects::GetPerformance() { return Call(&FileSystem::GetPerformance); }

// ---- FileSystemExtended ---------------------------------------------------------------------------

FileSystemAspects::Path FileSystemAspects::GetEntryPath(const FileId& id, uint32_t snapshotId) {
  // The answer itself tells where the entry lies.
  Path path = Call(&FileSystemExtended::GetEntryPath, id, snapshotId);
  CheckAccess(AuditRestrictType::Read, path);
  return path;
}

bool FileSystemAspects::IsInSubtree(const FileId& root, const FileId& id) {
  return Call(&FileSystemExtended::IsInSubtree, root, id);
}

FsEntry FileSystemAspects::GetEntryByIdOptionallyDecrypted(const FileContext& context) {
  CheckAccessById(AuditRestrictType::Read, FileId(context.linkId));
  return Call(&FileSystemExtended::GetEntryByIdOptionallyDecrypted, context);
}

FsEntry FileSystemAspects::GetEntryWithParentIdHint(const GetEntryHintParams& params) {
  CheckAccessById(AuditRestrictType::Read, params.entryId);
  return Call(&FileSystemExtended::GetEntryWithParentIdHint, params);
}

std::vector<FsEntryStateRecord> FileSystemAspects::GetEntriesState(const std::vector<Path>& paths) {
  for (const Path& path : paths) {
    CheckAccess(AuditRestrictType::Read, path);
  }
  return Call(&FileSystemExtended::GetEntriesState, paths);
}

std::vector<PinnedEntryInfo> FileSystemAspects::GetPinnedRootsInfo() {
  return Call(&FileSystemExtended::GetPinnedRootsInfo);
}

std::vector<PreHydrationEntryInfo> FileSystemAspects::GetPreHydrationRoots() {
  return Call(&FileSystemExtended::GetPreHydrationRoots);
}

FsEntryState::RemoteData FileSystemAspects::GetRemoteUploadState(const Path& path) {
  CheckAccess(AuditRestrictType::Read, path);
  return Call(&FileSystemExtended::GetRemoteUploadState, path);
}

std::string FileSystemAspects::GetDirectLink(const Path& path, int32_t kind) {
  CheckAccess(AuditRestrictType::DirectLink, path);
  return Call(&FileSystemExtended::GetDirectLink, path, kind);
}

bool FileSystemAspects::IsExternalFile(const Path& path, uint32_t snapshotId) {
  CheckAccess(AuditRestrictType::Read, path);
  return Call(&FileSystemExtended::IsExternalFile, path, snapshotId);
}

// ---- ExternalFiles --------------------------------------------------------------------------------

FileHandle FileSystemAspects::CreateSingleObjectFile(const Path& path, const std::string& dataStoreName,
                                                     const std::string& objectId,
                                                     const std::optional<SingleObjectFileMetadata>& metadata) {
  CheckAccess(AuditRestrictType::Create, path);
  return Call(&ExternalFiles::CreateSingleObjectFile, path, dataStoreName, objectId, metadata);
}

ExternalFileInfo FileSystemAspects::GetExternalFileInfo(const Path& path) {
  CheckAccess(AuditRestrictType::Read, path);
  return Call(&ExternalFiles::GetExternalFileInfo, path);
}

FileHandle FileSystemAspects::CreateHttpFile(const Path& path, const std::string& url,
                                             std::optional<uint64_t> size) {
  CheckAccess(AuditRestrictType::Create, path);
  return Call(&ExternalFiles::CreateHttpFile, path, url, size);
}

void FileSystemAspects::UpdateHttpFileUrl(const Path& path, const std::string& url, std::optional<uint64_t> size) {
  CheckAccess(AuditRestrictType::Create, path);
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
