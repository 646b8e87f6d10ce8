// Entries, lookups and directory listings: the read side that turns paths and
// identifiers into entry records. Paths are resolved by the path manager,
// directories are read by the metadata manager of the kelsum's format, sizes
// and times come from the file store, owner and mode from the platform
// helper; this file decides in which order they are asked and what is added.
#include "FileSystem/Actor/FileSystemActor.h"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "Actors/ActorCall.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/FileSystem/FsUtils.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "Common/Profile/Profiler.h"
#include "Common/Utils/Utf8.h"
#include "FileSystem/Actor/FileSystemActorErrors.h"
#include "FileSystem/Auth/Interface/IdService.h"
#include "FileSystem/Auth/UserSessionBase.h"
#include "FileSystem/Client/Helpers/DirectLinkGenerator.h"
#include "FileSystem/Common/UserCryptoConfig.h"
#include "FileSystem/Client/DirtyPathsCache.h"
#include "FileSystem/Client/FileSystemHelper.h"
#include "FileSystem/Client/PathManager.h"
#include "FileSystem/Client/PathResolver.h"
#include "Common/FileSystem/NameForm.h"
#include "FileSystem/Pinning/PinningManager.h"
#include "Metadata/DirReaderCommon.h"
#include "Metadata/FileNodeManager.h"
#include "Metadata/RawFileSystemManagerCommon.h"
#include "Platform/Unix/UnixFsPlatformHelper.h"

namespace {

/// The file store answers metadata questions of lookups ahead of data work.
constexpr MessagePriority kMetadataPriority = 5;

/// ReadDir asks for every entry in one page.
constexpr uint64_t kWholeDirectory = UINT64_MAX;

/// The owner shown for entries whose stored attributes are not read: the
/// process's own ids, taken once.
struct ProcessOwner {
  uint32_t uid;
  uint32_t gid;
};

const ProcessOwner& GetProcessOwner() {
  static const ProcessOwner owner{static_cast<uint32_t>(::getuid()), static_cast<uint32_t>(::getgid())};
  return owner;
}

void ApplyDefaultOwnerAndMode(FsEntry* entry) {
  entry->unixMode = UnixFsPlatformHelper::DefaultUnixMode(static_cast<uint8_t>(entry->type));
  entry->unixUid = GetProcessOwner().uid;
  entry->unixGid = GetProcessOwner().gid;
}

std::string CaseFolded(const FileSystemActor::Path& path) {
  return Utf8ToLower(FsUtils::NormalizePath(path).generic_string());
}

}  // namespace

// ---- Lookups --------------------------------------------------------------------------------------

bool FileSystemActor::IsRootPoint(const Path& path) const {
  return CaseFolded(path) == CaseFolded(Path(mountOptions_.rootPoint));
}

FsEntry FileSystemActor::ResolveEntry(const Path& path, uint8_t flags) {
  try {
    return pathManager_->GetEntry(path, flags);
  } catch (const std::exception&) {
    if (!IsRootPoint(path)) {
      throw;
    }
  }
  // The root point stands for the kelsum's root even when its folder is
  // gone, so that the host's root can always be looked up. The lookup runs
  // outside the handler: it may await the metadata store.
  return pathManager_->GetEntry(Path(), flags);
}

FsEntry FileSystemActor::GetEntry(const Path& path, FileSystem::GetFlags::Type flags) {
  ORVIK_PROFILE_FUNCTION();
  FsEntry entry = ResolveEntry(path, flags & FileSystem::GetFlags::kFollowLinks);
  if ((flags & FileSystem::GetFlags::kSkipMetadata) == 0 && !FillMetadataAndAttr(&entry)) {
    ORVIK_THROW(InvalidPathException("The path is invalid."), path, static_cast<uint32_t>(flags));
  }
  return entry;
}

FsEntry FileSystemActor::GetEntryById(const FileContext& context) {
  ORVIK_PROFILE_FUNCTION();
  // The tree knows an entry by the link it is reached through; a context
  // without one names it by its own id, as the older formats do.
  FsEntry entry = pathManager_->GetEntryById(context.linkId.IsNil() ? context.fileId : FileId(context.linkId));
  if (!FillMetadataAndAttr(&entry)) {
    ORVIK_THROW(InvalidPathException("The path is invalid."), entry.name, context.fileId);
  }
  return entry;
}

FsEntry FileSystemActor::GetEntryByIdOptionallyDecrypted(const FileContext& context) {
  return GetEntryById(context);
}

FileId FileSystemActor::GetEntryId(const Path& path, bool followLink) {
  return ResolveEntry(path, followLink ? kQueryPathFollowLink : kQueryPathNone).fileId;
}

FsEntry::Type FileSystemActor::GetEntryType(const Path& path, bool followLink) {
  return ResolveEntry(path, followLink ? kQueryPathFollowLink : kQueryPathNone).type;
}

FileId FileSystemActor::GetEntryParentId(const FileId& id, uint32_t) {
  // Asked by the block prefetcher for files it holds by their own ids, which
  // may be gone by now: an entry without a known parent has the nil one.
  try {
    return pathManager_->GetParentId(id);
  } catch (const InvalidKeyException&) {
    return FileId();
  }
}

FileSystemActor::Path FileSystemActor::GetEntryPath(const FileId& id, uint32_t) {
  return pathManager_->GetEntryFullPath(id);
}

FsEntry FileSystemActor::ResolveParentDirectory(const Path& path) {
  // Every link on the way is followed, the last one too: the directory an
  // entry of the path is made in, found in or removed from.
  return pathManager_->GetEntry(FsUtils::NormalizePath(path).parent_path(), kQueryPathFollowLink);
}

FileSystemActor::Path FileSystemActor::PathInDirectory(const FsEntry& directory, const Path& path) {
  const Path name = FsUtils::NormalizePath(path).filename();
  if (directory.isRoot || directory.fileId.IsRoot()) {
    return name;
  }
  return pathManager_->GetEntryFullPath(FileId(directory.linkId)) / name;
}

FileSystemActor::Path FileSystemActor::GetResolvedPath(const Path& path, bool followLast) {
  ORVIK_PROFILE_FUNCTION();
  const Path normalized = FsUtils::NormalizePath(path);
  if (normalized.empty()) {
    return normalized;
  }
  try {
    // Only a link, or a name found in another normal form, leads elsewhere
    // than the path says: without one, the walk up the directories' parents
    // to their stored names, as long as the path is deep, is spared (the
    // rules asked compare names without case).
    if (!pathManager_->ReachedOtherwiseThanSpelled(normalized, followLast)) {
      return normalized;
    }
    if (followLast) {
      try {
        const FsEntry entry = pathManager_->GetEntry(normalized, kQueryPathFollowLink);
        return entry.fileId.IsRoot() ? Path() : pathManager_->GetEntryFullPath(FileId(entry.linkId));
      } catch (const InvalidPathException&) {
        // Nothing at the end (a dangling link, a name still free): the
        // place is the directory's, as for a new entry.
      }
    }
    return PathInDirectory(ResolveParentDirectory(normalized), normalized);
  } catch (const InvalidPathException&) {
    // Nothing to reach: the operation fails on its own.
  } catch (const InvalidKeyException&) {
    // A parent chain that broke meanwhile: likewise.
  }
  return path;
}

bool FileSystemActor::IsInSubtree(const FileId& root, const FileId& id) {
  return pathManager_->IsAncestor(root, id);
}

bool FileSystemActor::FileExists(const Path& path) {
  ORVIK_PROFILE_FUNCTION();
  return fsHelper_->IsFileAt(path);
}

bool FileSystemActor::DirExists(const Path& path) {
  ORVIK_PROFILE_FUNCTION();
  return fsHelper_->IsDirAt(path);
}

bool FileSystemActor::IsDirEmpty(const Path& path) {
  ORVIK_PROFILE_FUNCTION();
  const FsEntry entry = ResolveEntry(path, kQueryPathNone);
  fsHelper_->CheckPermissions(entry.linkId, Permissions(Permission::Read));
  return pathManager_->IsDirEmpty(entry);
}

// ---- Metadata and attributes of an entry ----------------------------------------------------------

bool FileSystemActor::FillMetadataAndAttr(FsEntry* entry) const {
  fsHelper_->CheckPermissions(entry->linkId, Permissions(Permission::Read));
  if (entry->isRoot || IsTreeOnlyDir(*entry)) {
    // The root and the directories that only the virtual tree presents have
    // no file node: whatever a store holds for them is not shown.
    entry->size = 0;
    entry->creationTime = 0;
    entry->updateTime = 0;
    FillOsAttributes(entry);
    return true;
  }
  if (entry->isVirtual) {
    // A share root as the virtual tree presents it carries its link for both
    // ids; its metadata is kept under the entry's own id.
    entry->fileId = FileIdOfLink(entry->linkId);
  }
  if (!FillMetadata(entry)) {
    return false;
  }
  FillOsAttributes(entry);
  return true;
}

bool FileSystemActor::GetFileMetadata(const FileId& id, FileMetadata* metadata) const {
  return AwaitCall(*const_cast<FileSystemActor*>(this), kMetadataPriority, fileStore_,
                   &FileStore::FileNodeManagerBase::GetFileMetadata, id, metadata);
}

bool FileSystemActor::FillMetadata(FsEntry* entry) const {
  FileMetadata metadata;
  if (!GetFileMetadata(entry->fileId, &metadata)) {
    return false;
  }
  entry->size = metadata.size;
  entry->creationTime = metadata.creationTime;
  entry->updateTime = metadata.updateTime;
  return true;
}

FileId FileSystemActor::FileIdOfLink(const LinkId& link) const {
  // The link's record holds the id of the entry it leads to.
  FileId parent;
  FileId file;
  if (rawManager_->ReadParentLink(FileId(link), &parent, KvValueOutputs{.fileId = &file}, nullptr) &&
      !file.IsNil()) {
    return file;
  }
  return FileId(link);
}

bool FileSystemActor::IsTreeOnlyDir(const FsEntry& entry) const {
  return entry.isVirtual && !pathManager_->IsShareRoot(FileId(entry.linkId));
}

void FileSystemActor::FillOsAttributes(FsEntry* entry) const {
  if ((entry->isRoot && pathManager_->IsVirtualTreeActive()) || IsTreeOnlyDir(*entry)) {
    ApplyDefaultOwnerAndMode(entry);
    return;
  }
  UnixEntry unix;
  unix.linkId = FileId(entry->linkId);
  unix.fileId = entry->fileId;
  unix.type = static_cast<uint8_t>(entry->type);
  bool damaged = false;
  try {
    platformHelper_->GetUnixPermisssions(&unix);
    platformHelper_->FillExtraAttributes(&unix);
  } catch (const DataCorruptedException&) {
    damaged = true;
  } catch (const InvalidKeyException&) {
    ORVIK_THROW(InvalidPathException("The path is invalid."), entry->fileId);
  }
  if (damaged) {
    ORVIK_LOG_ERROR(logger_, "Failed to read attributes for entry " << entry->fileId);
    ApplyDefaultOwnerAndMode(entry);
    return;
  }
  entry->unixUid = unix.unixUserId;
  entry->unixGid = unix.unixGroupId;
  entry->unixMode = unix.unixMode;
}

// ---- Listings -------------------------------------------------------------------------------------

std::vector<FsEntry> FileSystemActor::ReadDir(const Path& path) {
  ORVIK_PROFILE_FUNCTION();
  return ReadDirPartial(path, Tuple(), kWholeDirectory).entries;
}

ReadDirResult FileSystemActor::ReadDirPartial(const Path& path, Tuple cursor, uint64_t maxCount) {
  ORVIK_PROFILE_FUNCTION();
  const bool hasCursor = cursor.GetRange().Size() != 0;
  ORVIK_LOG_DEBUG(logger_,
                  "Enter ReadDir dirPath=" << path << " cursor=" << (hasCursor ? 1 : 0) << " maxKeys=" << maxCount);
  FsEntry directory;
  bool resolved = false;
  try {
    directory = pathManager_->GetEntry(path, kQueryPathNone);
    resolved = true;
  } catch (const std::exception&) {
    if (!IsRootPoint(path)) {
      throw;
    }
  }
  if (!resolved) {
    // A root point whose folder is gone lists as empty.
    return ReadDirResult();
  }
  fsHelper_->CheckPermissions(directory.linkId, Permissions(Permission::Read));
  if (pathManager_->IsVirtualDir(directory.fileId)) {
    return ReadDirInternal(directory);
  }
  ReadDirResult result = GetKelsumContext().GetKelsumVersion() < KelsumVersion::V4
                             ? ReadPathDir(directory)
                             : fsManager_->ReadDir(directory.linkId, MutableBuffer(cursor.GetRange()), maxCount);
  // Named as paths carry the names (the virtual tree's visit names them so
  // already): a name another client stored that no path could carry is
  // listed in a form a walk by the listing takes to that entry alone.
  for (FsEntry& entry : result.entries) {
    entry.name = NameForm::ComponentOf(entry.name);
  }
  ORVIK_LOG_DEBUG(logger_, "Exit ReadDir dirPath=" << path << " entries=" << result.entries.size());
  return result;
}

ReadDirResult FileSystemActor::ReadDirInternal(const FsEntry& directory) {
  ReadDirResult result;
  pathManager_->VisitChildren(directory.fileId, false, [this, &result](FsEntry* child) {
    try {
      if (!pathManager_->IsShareRoot(child->fileId)) {
        // A directory of the virtual tree above shares: no stored node.
        child->isVirtual = true;
        FillOsAttributes(child);
        result.entries.push_back(*child);
        return;
      }
      // The tree names a share by its link; its metadata is kept under the
      // entry's own id.
      child->fileId = FileIdOfLink(child->linkId);
      if (!FillMetadata(child)) {
        return;
      }
      FillOsAttributes(child);
    } catch (const InvalidKeyException&) {
      // A share that vanished while the tree was visited is not listed.
      return;
    }
    result.entries.push_back(*child);
  });
  return result;
}

ReadDirResult FileSystemActor::ReadPathDir(const FsEntry& directory) const {
  const QueryDirResult children = fsManager_->QueryDir(directory.linkId);
  ReadDirResult result;
  result.entries.reserve(children.size());
  for (const QueryDirEntry& child : children) {
    FsEntry entry;
    entry.linkId = child.linkId;
    entry.fileId = child.fileId;
    entry.name = child.name;
    entry.type = child.type;
    entry.snapshotId = snapshotId_;
    try {
      if (!FillMetadata(&entry)) {
        continue;
      }
    } catch (const InvalidKeyException&) {
      continue;
    }
    FillOsAttributes(&entry);
    result.entries.push_back(std::move(entry));
  }
  return result;
}

void FileSystemActor::SortDirEntries(std::vector<FsEntry>* entries) {
  std::sort(entries->begin(), entries->end(),
            [](const FsEntry& left, const FsEntry& right) { return left.name < right.name; });
}

std::vector<FileId> FileSystemActor::ReadDirForPrefetch(const FileId& dir, uint32_t count, uint32_t) {
  fsHelper_->CheckPermissions(LinkId(dir), Permissions(Permission::Read));
  std::vector<FsEntry> files;
  pathManager_->VisitChildren(dir, false, [&files](FsEntry* child) {
    if (child->type == FsEntry::Type::File) {
      files.push_back(*child);
    }
  });
  SortDirEntries(&files);
  const size_t taken = count == 0 ? files.size() : std::min<size_t>(count, files.size());
  std::vector<FileId> ids;
  ids.reserve(taken);
  for (size_t i = 0; i < taken; ++i) {
    ids.push_back(files[i].fileId);
  }
  return ids;
}

PreloadDirEntriesResult FileSystemActor::ReadDirForPinning(const FileId& dir, uint32_t) {
  ListDirResult listing = fsManager_->ListDir(dir);
  PreloadDirEntriesResult result;
  result.offline = listing.storeFlag != 0;
  result.entries.reserve(listing.entries.size());
  for (auto& [entry, key] : listing.entries) {
    // The listing carries no sizes; the walk fetches a file's blocks by its
    // size, so a file left at 0 would be passed over as empty.
    if (entry.type == FsEntry::Type::File) {
      static_cast<void>(FillMetadata(&entry));
    }
    entry.name = NameForm::ComponentOf(entry.name);
    result.entries.push_back(EntryWithKey{std::move(entry), std::move(key)});
  }
  return result;
}

FsEntryResult FileSystemActor::GetEncryptedEntry(const FileId& id, uint32_t) {
  const RawFileSystemManagerBase::FsEntryResult stored = rawManager_->ReadFsEntry(id);
  FsEntryResult result;
  result.entry.linkId = LinkId(stored.id);
  result.entry.fileId = stored.id;
  result.entry.type = stored.type;
  if (!stored.id.IsNil()) {
    result.entry.fileId = FileIdOfLink(LinkId(stored.id));
    FillMetadata(&result.entry);
  }
  result.offline = stored.storeFlag != 0;
  return result;
}

// ---- States of paths ------------------------------------------------------------------------------

std::vector<uint8_t> FileSystemActor::PinStatesOf(const std::vector<Path>& paths) {
  std::vector<uint8_t> states(paths.size(), 0);
  if (pinningManager_ == nullptr) {
    return states;
  }
  const std::vector<PinState> pins = pinningManager_->GetPinnedState(paths);
  for (size_t i = 0; i < pins.size() && i < states.size(); ++i) {
    states[i] = static_cast<uint8_t>(pins[i]);
  }
  return states;
}

bool FileSystemActor::IsVirtualDirAt(const Path& path) {
  try {
    return pathManager_->IsVirtualDir(GetEntryId(path, false));
  } catch (const std::exception&) {
    return false;
  }
}

bool FileSystemActor::IsExternalFileGuarded(const Path& path) {
  bool external = false;
  std::string failure;
  try {
    external = IsExternalFile(path, snapshotId_);
  } catch (const InternalErrorException& error) {
    ORVIK_LOG_ERROR(logger_, "InternalErrorException: " << error.what());
    failure = std::string("*** ") + error.what();
  } catch (const std::exception& error) {
    failure = std::string("*** ") + error.what();
  } catch (...) {
    failure = "*** a failure that is no standard exception";
  }
  if (!failure.empty()) {
    ORVIK_LOG_DEBUG(logger_, failure);
    return false;
  }
  return external;
}

std::vector<FsEntryStateRecord> FileSystemActor::GetEntriesState(const std::vector<Path>& paths) {
  std::vector<FsEntryStateRecord> states;
  if (dirtyPaths_ == nullptr) {
    return states;
  }
  // The dirty paths and the pinned roots are kept by the names as stored:
  // a path of another spelling is asked in theirs.
  std::vector<Path> stored;
  stored.reserve(paths.size());
  for (const Path& path : paths) {
    stored.push_back(pathManager_->StoredPath(path));
  }
  const std::vector<uint8_t> pins = PinStatesOf(stored);
  states.reserve(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    FsEntryStateRecord state;
    state.dirty = dirtyPaths_->HasDirtyData(stored[i]);
    state.remoteUpload = GetRemoteUploadState(paths[i]);
    state.pinState = pins[i];
    state.isVirtual = IsVirtualDirAt(paths[i]);
    state.isExternalFile = IsExternalFileGuarded(paths[i]);
    states.push_back(state);
  }
  return states;
}

// ---- Forwarded to the components that own the answer ----------------------------------------------

// ---- Direct links ---------------------------------------------------------------------------------

void FileSystemActor::CreateDirectLinkComponents() {
  if (userSession_ == nullptr || idService_ == nullptr) {
    return;
  }
  const std::shared_ptr<::UserCryptoConfig> crypto =
      AwaitCall(*this, GetCurrentPriority(), userSession_, &Auth::SessionInfoProvider::GetUserCryptoConfig);
  const Auth::LoginEnvironmentData login =
      AwaitCall(*this, GetCurrentPriority(), idService_, &Auth::IdService::GetLoginEnvironment);
  // The session hands out the unlocked configuration of the user; its first
  // key, the kelsum key, seals the names in the links.
  const auto* unlocked = dynamic_cast<const Auth::UserCryptoConfig*>(crypto.get());
  if (unlocked == nullptr) {
    ORVIK_THROW(InvalidStateException("The user session holds no key for direct links."));
  }
  const SecureString key = unlocked->GetKelsumKey();
  directLinks_ = DirectLinkHelper::CreateGenerator(key, login, *pathManager_);
  entryFinder_ = DirectLinkHelper::CreateFsEntryFinder(
      key,
      [this](const FileId& id) {
        FileContext context;
        context.linkId = LinkId(id);
        context.fileId = id;
        context.snapshotId = snapshotId_;
        return GetEntryById(context);
      },
      [this](const Path& path) { return GetEntry(path, 0); }, *pathManager_);
}

void FileSystemActor::CheckDirectLinksReady() const {
  if (directLinks_ == nullptr || entryFinder_ == nullptr) {
    ORVIK_THROW(LoggedOutUserException("There's no logged in user!"));
  }
}

std::string FileSystemActor::GetDirectLink(const FileSystemActor::Path& path, int32_t version) {
  CheckDirectLinksReady();
  return directLinks_->Create(kWebApplicationAddress, path, version);
}

FsEntry FileSystemActor::GetEntryWithParentIdHint(const GetEntryHintParams& params) {
  CheckDirectLinksReady();
  return entryFinder_->Find(params);
}

void FileSystemActor::DeregisterRootPointObserver(const RootPointHandler& handler) {
  const auto found =
      std::find_if(rootPointObservers_.begin(), rootPointObservers_.end(),
                   [&handler](const RootPointHandler& known) { return known->IsSame(handler.get()); });
  if (found != rootPointObservers_.end()) {
    rootPointObservers_.erase(found);
  }
}

FileMetadataTemplate FileSystemActor::GetFileMetadataTemplate(const FileId& id) {
  return templateProvider_->GetFileMetadataTemplate(id);
}
