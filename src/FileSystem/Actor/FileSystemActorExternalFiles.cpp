// External files: files whose content stays in an S3 object of a data store
// (single-object files) or behind an HTTP or HTTPS URL (HTTP link files).
// The external-files components check, resolve and describe them; the actor
// orders the steps, creates the entry, hands the file's metadata and layout
// pointer to the file store and keeps writers away from the files.
//
// Every operation that lets an external file be created or changed asks for
// the administrator and for the write right, whether or not the caller
// brings the size along: a given size spares the request to the URL, not the
// checks.
#include "FileSystem/Actor/FileSystemActor.h"

#include <functional>
#include <memory>
#include <utility>

#include "Actors/ActorCall.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Audit/Utils/AccessCommon.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "Common/Profile/Profiler.h"
#include "ConfigManager/CommonConfigKeyHelper.h"
#include "Crypto/AESCrypto.h"
#include "DevSupport/DebugPointManager.h"
#include "FileSystem/Actor/FileSystemActorErrors.h"
#include "FileSystem/Client/FileSystemHelper.h"
#include "FileSystem/Client/OsNotificationDispatcher.h"
#include "FileSystem/Client/PathManager.h"
#include "FileSystem/Client/PathResolver.h"
#include "FileSystem/ExternalFiles/ExternalFileSystemHelper.h"
#include "FileSystem/ExternalFiles/ExternalFilesUtils.h"
#include "FileSystem/Pinning/PinningManager.h"
#include "Metadata/FileLayoutManager.h"
#include "Metadata/FileNodeManager.h"
#include "Metadata/FsCryptoContext.h"

namespace {

/// The file system's own checks of a path, as the external-file helper asks
/// them: the limits over the actor's file-system helper, the name and the
/// parent's right through the actor's own checks of a creation.
class ActorExternalFileChecks final : public ExternalFileSystemChecks {
 public:
  using PathCheck = std::function<void(const boost::filesystem::path&)>;

  ActorExternalFileChecks(const FileSystemHelper& helper, PathCheck compatibleName, PathCheck parentWritable,
                          PathCheck writable)
      : helper_(helper),
        compatibleName_(std::move(compatibleName)),
        parentWritable_(std::move(parentWritable)),
        writable_(std::move(writable)) {}

  void CheckAuditDirAccess(const boost::filesystem::path& path) const override {
    // The audit trail is written by the auditor alone: no file of anyone
    // else's may appear in its directory, nor take its place.
    ::CheckAuditDirAccess(AuditRestrictType::Create, true, path);
  }

  void ExternalFilesLimitReachedCheck() const override { helper_.ExternalFilesLimitReachedCheck(); }

  void CheckCompatibleFilename(const boost::filesystem::path& path) const override { compatibleName_(path); }

  void CheckParentWritable(const boost::filesystem::path& path) const override { parentWritable_(path); }

  void CheckWritable(const boost::filesystem::path& path) const override { writable_(path); }

 private:
  const FileSystemHelper& helper_;
  PathCheck compatibleName_;
  PathCheck parentWritable_;
  PathCheck writable_;
};

Config::OptionalBoolean SwitchOf(bool enabled) {
  return enabled ? Config::OptionalBoolean::Enabled : Config::OptionalBoolean::Disabled;
}

}  // namespace

void FileSystemActor::CreateLayoutManager() {
  layoutManager_ = CreateFileLayoutManager(metaStore_, 0, *layoutHelper_, GetKelsumContext().GetKelsumVersion());
}

void FileSystemActor::CreateExternalFileComponents() {
  externalFileChecks_ = std::make_unique<ActorExternalFileChecks>(
      *fsHelper_, [this](const Path& path) { CheckNewName(path); },
      [this](const Path& path) { CheckParentPermissions(path, Permissions(Permission::Write)); },
      [this](const Path& path) {
        // The file whose address changes, a link at the path's end followed
        // as the update follows it.
        fsHelper_->CheckPermissions(pathManager_->GetEntry(path, kQueryPathFollowLink).linkId,
                                    Permissions(Permission::Write));
      });
  if (idService_ != nullptr) {
    externalFilesCreator_ = ExternalFilesCreator::Create(logger_, this, idService_, configManager_, objectStore_);
  } else {
    // Without an identity service nobody can be the administrator: every
    // creation is refused by the administrator check.
    auto keyHelper = std::make_unique<Config::CommonConfigKeyHelper>();
    if (configManager_ != nullptr) {
      keyHelper->LoadCommonConfigKey(configManager_);
    }
    externalFilesCreator_ = std::make_unique<ExternalFilesCreator>(
        nullptr, ExternalFilesCreator::CreateHelper(logger_, this, nullptr, std::move(keyHelper)), objectStore_);
  }
  externalFileHelper_ =
      std::make_unique<ExternalFileSystemHelper>(layoutManager_.get(), this, externalFileChecks_.get());
}

bool FileSystemActor::IsExternalFileId(const FileId& id) const {
  return ExternalFilesUtils::IsExternalFile(*layoutManager_, id, snapshotId_);
}

bool FileSystemActor::LookUpExternalFile(const FileId& id) const {
  static Profiler& profiler =
      ProfilerRegistry::Instance().GetProfiler("FileSystemActor::VerifyExternalFileAccess::LookUp");
  const ProfileScope scope(profiler);
  return IsExternalFileId(id);
}

void FileSystemActor::VerifyExternalFileAccess(const FileId& id, DesiredAccess::Type access) {
  ORVIK_PROFILE_FUNCTION();
  // The switch is not asked: a kelsum that turned the feature off still
  // holds its external files, and their content is not its to change.
  if (!writeGuard_.Allows(id, access)) {
    ORVIK_THROW(FileReadOnlyException("The file is read-only."));
  }
}

void FileSystemActor::RememberWritableFile(const FileId& id) { writeGuard_.PutWritable(id); }

bool FileSystemActor::HasPlainContent(const FileId& id) { return writeGuard_.IsExternal(id); }

bool FileSystemActor::IsExternalFile(const FileSystemActor::Path& path, uint32_t) {
  return IsExternalFileId(pathManager_->GetEntry(path, kQueryPathFollowLink).fileId);
}

EntryKey FileSystemActor::CreateExternalFileEntry(const Path& given,
                                                  const std::function<void(const EntryKey&)>& writeNode) {
  const Path path = pathManager_->MadePath(given);
  fsHelper_->StorageAndDataLimitReachedCheck();
  fsHelper_->EntriesLimitReachedCheck();
  CreateEntryParams params;
  params.type = FsEntry::Type::File;
  params.name = path.filename().string();
  LinkId parent;
  pathManager_->CheckCreatePath(path, false, &parent);
  params.parent = FileId(parent);
  // As for every other file: an entry without its node would hold its name
  // while no listing shows it and no read finds it, in every later life of
  // this client and for every other.
  params.freeStuckName = true;
  params.beforeEntryRecord = [&writeNode](const EntryKey& entry) -> std::function<void()> {
    return [&writeNode, entry] { writeNode(entry); };
  };
  return fsManager_->Create(params);
}

void FileSystemActor::WriteExternalFileNode(const EntryKey& key, const FileMetadata& metadata,
                                            const ObjectLayout::BasePointer& pointer, bool scheduled) {
  if (scheduled) {
    externalFileHelper_->ScheduleExternalFile(key.fileId);
  }
  ORVIK_DEBUG_POINT("ExternalFiles.BeforeMetadata");
  AwaitCall(*this, GetCurrentPriority(), fileStore_, &FileStore::FileNodeManagerBase::CreateFromMetadata, key.fileId,
            metadata, pointer);
}

std::string FileSystemActor::SealHttpUrl(const std::string& url, const SecureString& fileKey) const {
  AESCryptoParams params;
  params.key = fileKey;
  return JoinIvAndCiphertext(cryptoContext_->Encrypt(url, params));
}

FileHandle FileSystemActor::FinalizeExternalFileCreation(const EntryKey& key) {
  ORVIK_DEBUG_POINT("ExternalFiles.EntryWritten");
  if (notifications_ != nullptr) {
    notifications_->Async(std::make_unique<PathChangedNotification>(key.fileId, key.type));
  }
  pinningManager_->OnFsEntryCreated(key.fileId, key.type);
  return MakeHandle(key.linkId, key.fileId, key.type, kLiveFileSystemSnapshotId);
}

FileHandle FileSystemActor::CreateSingleObjectFile(const FileSystemActor::Path& path,
                                                   const std::string& dataStoreName, const std::string& objectId,
                                                   const std::optional<SingleObjectFileMetadata>& metadata) {
  externalFileHelper_->ValidateNewExternalFile(SwitchOf(externalFilesEnabled_), path);
  std::optional<SingleObjectPointerWithSize> resolved =
      externalFilesCreator_->CreateSingleObjectPointer(objectId, dataStoreName, metadata);
  if (!resolved) {
    ORVIK_THROW(FileSystemException("Failed to generate presigned URL for: " + dataStoreName + "/" + objectId));
  }
  const FileMetadata fileMetadata = externalFileHelper_->MakeNewFileMetadata(resolved->size);
  const ObjectLayout::BasePointer pointer = std::move(resolved->pointer);
  const EntryKey key = CreateExternalFileEntry(
      path, [&](const EntryKey& entry) { WriteExternalFileNode(entry, fileMetadata, pointer, true); });
  return FinalizeExternalFileCreation(key);
}

ExternalFileInfo FileSystemActor::GetExternalFileInfo(const FileSystemActor::Path& path) {
  const FileId id = pathManager_->GetEntry(path, kQueryPathFollowLink).fileId;
  return externalFilesCreator_->GetSingleObjectFileInfo(externalFileHelper_->GetSingleObjectPointer(id));
}

FileHandle FileSystemActor::CreateHttpFile(const FileSystemActor::Path& path, const std::string& url,
                                           std::optional<uint64_t> size) {
  externalFileHelper_->ValidateNewExternalFile(SwitchOf(externalFilesEnabled_), path);
  CheckHttpUrlScheme(url);
  // The size and the checks run before the entry exists, so that their
  // failures leave nothing behind.
  const uint64_t fileSize = externalFilesCreator_->ResolveHttpFileSize(url, size);
  const FileMetadata metadata = externalFileHelper_->MakeNewFileMetadata(fileSize);
  // The URL is sealed under the new file's own key.
  const EntryKey key = CreateExternalFileEntry(path, [&](const EntryKey& entry) {
    WriteExternalFileNode(entry, metadata, ObjectLayout::HttpPointer{SealHttpUrl(url, entry.key)}, false);
  });
  return FinalizeExternalFileCreation(key);
}

void FileSystemActor::UpdateHttpFileUrl(const FileSystemActor::Path& path, const std::string& url,
                                        std::optional<uint64_t> size) {
  // A new URL changes what every reader of the file gets: the file's own
  // write right and the administrator are asked as for a new file.
  externalFileHelper_->ValidateHttpFileUpdate(SwitchOf(externalFilesEnabled_), path);
  const FsEntry entry = pathManager_->GetEntry(path, kQueryPathFollowLink);
  static_cast<void>(externalFileHelper_->GetHttpPointer(entry.fileId));
  CheckHttpUrlScheme(url);
  const uint64_t newSize = externalFilesCreator_->ResolveHttpFileSize(url, size);
  const SecureString fileKey = fsHelper_->GetAccessData(entry.linkId).fwdKey;
  externalFileHelper_->UpdateHttpFileLayout(entry.fileId, SealHttpUrl(url, fileKey), newSize);
}
