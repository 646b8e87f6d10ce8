// Opening, creating and closing entries. Creation has one core (CreateItem)
// and opening one core (OpenInternal); both hand out handles numbered by one
// process-wide counter, and the actor keeps no table of open handles.
#include "FileSystem/Actor/FileSystemActor.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <set>

#include "Actors/ActorCall.h"
#include "BlockStore/CacheAdapter/CacheControl.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/FileSystem/FsUtils.h"
#include "Common/Utils/Utf8.h"
#include "DevSupport/DebugPointManager.h"
#include "FileStore/FileNodeManagerInternal.h"
#include "FileStore/FileStoreBase.h"
#include "FileSystem/Actor/FileSystemActorErrors.h"
#include "FileSystem/Client/FileSystemHelper.h"
#include "FileSystem/Client/PathManager.h"
#include "FileSystem/Client/PathResolver.h"
#include "FileSystem/Client/PathText.h"
#include "FileSystem/Locking/FileLockingAdapter.h"
#include "FileSystem/Locking/FileSystemLockingCalls.h"
#include "FileSystem/Pinning/PinningManager.h"
#include "Metadata/FileNodeManager.h"
#include "Metadata/VersionFileIdGenerator.h"
#include "FileSystem/Locking/NodeKvHelper.h"
#include "Metadata/KvHelpers/LayoutKvHelper.h"
#include "MetaStore/Interface/MetaStoreSyncControl.h"
#include "KeyStore/Common/TupleRange.h"

namespace {

/// Bit 0 of the open flags: a missing file is created.
constexpr uint8_t kOpenCreate = 1;
/// Bit 1: the attributes of the entry are read and their sizes checked.
constexpr uint8_t kOpenValidateAttributes = 2;

/// Numbers are unique in the process, never 0 and never reused.
std::atomic<uint64_t> nextHandleNumber{1};

bool SamePathNoCase(const boost::filesystem::path& first, const boost::filesystem::path& second) {
  return Utf8ToLower(FsUtils::NormalizePath(first).generic_string()) ==
         Utf8ToLower(FsUtils::NormalizePath(second).generic_string());
}

}  // namespace

uint64_t FileSystemActor::NextHandleNumber() { return nextHandleNumber.fetch_add(1); }

FileHandle FileSystemActor::MakeHandle(const LinkId& link, const FileId& id, FsEntry::Type type,
                                       uint32_t snapshotId) {
  FileHandle handle;
  handle.linkId = link;
  handle.fileId = id;
  handle.handle = NextHandleNumber();
  handle.snapshotId = snapshotId;
  handle.type = type;
  return handle;
}

// ---- Creation --------------------------------------------------------------------------------------

FileHandle FileSystemActor::Create(const Path& path, const FileSystem::LockingOptions& locking) {
  RecordUserActivity();
  return CreateFile(path, locking);
}

FileHandle FileSystemActor::CreateDir(const Path& given) {
  RecordUserActivity();
  const Path path = CreationPath(given, FsEntry::Type::Dir);
  CheckNewName(path);
  const FsEntry parent = CheckedParent(path, Permissions(Permission::Write));
  if (!LocksNewNames()) {
    return CreateItemIn(FsEntry::Type::Dir, path, Path(), parent);
  }
  FileHandle handle;
  UnderDirectoryLock(parent.fileId, {}, [&](LockedMake* make) {
    handle = CreateItemIn(FsEntry::Type::Dir, path, Path(), parent, make);
  });
  return handle;
}

FileHandle FileSystemActor::CreateLink(const Path& given, const Path& target) {
  RecordUserActivity();
  if (target.empty()) {
    ORVIK_THROW(InvalidArgumentException("Target path cannot be empty."));
  }
  const Path path = CreationPath(given, FsEntry::Type::Link);
  CheckNewName(path);
  if (!IsValidUtf8(target.native())) {
    ORVIK_THROW(InvalidArgumentException("The target of a link must be UTF-8."), path);
  }
  fsHelper_->CheckLinkRecordLength(path, target.native().size());
  const FsEntry parent = CheckedParent(path, Permissions(Permission::Write));
  if (!LocksNewNames()) {
    return CreateItemIn(FsEntry::Type::Link, path, target, parent);
  }
  FileHandle handle;
  UnderDirectoryLock(parent.fileId, {}, [&](LockedMake* make) {
    handle = CreateItemIn(FsEntry::Type::Link, path, target, parent, make);
  });
  return handle;
}

FileHandle FileSystemActor::CreateFile(const Path& given, const FileSystem::LockingOptions& locking) {
  const Path path = CreationPath(given, FsEntry::Type::File);
  CheckNewName(path);
  const FsEntry parent = CheckedParent(path, Permissions(Permission::Write));
  const FileHandle handle = UsesFileLocking(path, locking) || LocksNewNames()
                                ? CreateFileStrongConsistency(path, locking)
                                : CreateItemIn(FsEntry::Type::File, path, Path(), parent);
  RememberWritableFile(handle.fileId);
  return handle;
}

FileHandle FileSystemActor::CreateFileStrongConsistency(const Path& path,
                                                        const FileSystem::LockingOptions& locking) {
  // The directory the file is made in, a link at the parent's end followed.
  const FsEntry parent = pathManager_->GetEntry(path.parent_path(), kQueryPathFollowLink);
  FileHandle handle;
  UnderDirectoryLock(parent.fileId, locking.withdrawal, [&](LockedMake* make) {
    if (fsHelper_->IsEntryOfType(path, FsEntry::Type::File)) {
      ORVIK_THROW(FileExistsException("There is a file already present."));
    }
    handle = CreateItemIn(FsEntry::Type::File, path, Path(), FsEntry(), make);
    // The file stays should its own lock be refused: it was made before.
    FinishMake(make);
    if (!LockFileOnOpen(path, handle, locking, PrelockListGen::Empty)) {
      ORVIK_THROW(LockingException("Locking exception."));
    }
  });
  return handle;
}

bool FileSystemActor::LocksNewNames() {
  if (!locksNewNames_) {
    // Only locks held at the hub keep other nodes out: a kelsum of this node
    // alone (in memory) has nobody to meet.
    locksNewNames_ = IsLiveFileSystem() && fileLocking_->Lease() != nullptr;
  }
  return *locksNewNames_;
}

void FileSystemActor::UnderDirectoryLock(const FileId& directory, const std::stop_token& withdrawal,
                                         const std::function<void(LockedMake*)>& body) {
  // The grant brings the directory's entries current, and the previous
  // holder let the lock go only once its own were at the hub: what it made
  // there is seen here, and a second make of one name is refused as it
  // would be on one node.
  std::unique_ptr<FileLockingAdapter::FileLockGuard> guard;
  // A make waits for its directory as long as a blocking lock would: the
  // holder hands it on at its next renewal, while the hub's own retries end
  // after a few seconds, and at once for a directory still contended.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(mountOptions_.ioTimeoutMs * 9 / 10);
  for (;;) {
    try {
      guard = fileLocking_->LockParent(directory, withdrawal);
    } catch (const TransportException& e) {
      // Out of the hub's reach the name is made apart, as every change then
      // is: should another node make the same name meanwhile, the entry of
      // the one whose change reaches the hub second is renamed
      // "<name>_conflicted".
      ORVIK_LOG_WARNING(logger_, "The lock of directory " << directory << " cannot be asked of the hub, the name is "
                                                          << "made without it: " << e.what());
    }
    if (guard == nullptr) {
      body(nullptr);
      return;
    }
    // A refusal of locks not held at the hub stands: no holder hands them on.
    if (guard->IsLocked() || !LocksNewNames() || withdrawal.stop_requested() ||
        std::chrono::steady_clock::now() >= deadline) {
      break;
    }
    guard.reset();
    AwaitDelay(kDirectoryLockRetryMs);
  }
  if (!guard->IsLocked()) {
    ORVIK_THROW(LockingException("Locking exception."));
  }
  // What the body makes is a change under the directory's lock, as a write
  // is under a file's: named in the durable record before it is made, sent
  // with the node's synchronisation, and at the hub before the lock leaves
  // the node, or dropped with the lock should it be lost first.
  LockedMake make{directory, std::nullopt};
  LockedMake* const recorded = lockedChanges_->Tracks() ? &make : nullptr;
  std::exception_ptr failure;
  try {
    body(recorded);
  } catch (...) {
    failure = std::current_exception();
  }
  // Outside the handler: the unit awaits the stores, and the release the
  // locking client, which no call may do while it handles an exception.
  if (failure && make.number) {
    try {
      lockedChanges_->MakeFailed(*make.number);
    } catch (const std::exception& error) {
      ORVIK_LOG_ERROR(logger_, "What a failed make left could not be dropped: " << error.what());
    }
  } else {
    try {
      FinishMake(&make);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (!failure) {
    guard->Unlock();
    return;
  }
  // The body's failure is the one to report.
  try {
    guard->Unlock();
  } catch (const std::exception& error) {
    ORVIK_LOG_ERROR(logger_, "Releasing the directory's lock after a failure failed: " << error.what());
  }
  std::rethrow_exception(failure);
}

void FileSystemActor::FinishMake(LockedMake* make) {
  if (make == nullptr || !make->number) {
    return;
  }
  ORVIK_DEBUG_POINT("FileSystem.LockedMake.Made");
  lockedChanges_->AfterMake(*std::exchange(make->number, std::nullopt));
}

FileHandle FileSystemActor::CreateItemIn(FsEntry::Type type, const Path& path, const Path& target,
                                         const FsEntry& checkedParent, LockedMake* make) {
  fsHelper_->StorageAndDataLimitReachedCheck();
  fsHelper_->EntriesLimitReachedCheck();
  CreateEntryParams params;
  params.type = type;
  params.name = path.filename().string();
  if (!target.empty()) {
    params.linkTarget = target.string();
  }
  LinkId parent;
  if (IsCreationParent(path, checkedParent)) {
    // The permission check has just resolved this very directory: a second
    // walk would cost another round trip to the metadata store per creation.
    parent = checkedParent.linkId;
  } else {
    pathManager_->CheckCreatePath(path, true, &parent);
  }
  params.parent = FileId(parent);
  if (make != nullptr) {
    lockedChanges_->BeforeNames(MadeEntry{{{parent, params.name}}, FileId(), MadeEntry::Kind::Make});
  }
  // A directory made under a lock takes an id drawn ahead, whose lock was
  // asked for with its parent's: it holds its own lock from here on.
  if (type == FsEntry::Type::Dir && make != nullptr && !futureDirectoryIds_.empty() &&
      !fileIdGenerator_->Reserves(params.parent, params.name)) {
    params.presetId = futureDirectoryIds_.front();
    params.hasPresetId = true;
    params.presetIdIsNew = true;
    futureDirectoryIds_.pop_front();
  }
  // The store's make finds the name's own spelling taken; one of its other
  // normal forms is the same name to whoever types it.
  pathManager_->CheckOtherSpellingsFree(parent, path);
  // Every kind of entry has a file node, so that its times and size exist
  // from the start. The node is written before the entry's record, which
  // makes the entry exist: an entry without its node would hold its name
  // while no listing shows it and no read finds it, in every later life of
  // this client and for every other.
  params.freeStuckName = true;
  params.beforeEntryRecord = [this, make, parent, &params](const EntryKey& entry) -> std::function<void()> {
    // Named before the first of its records is written: a process that dies
    // from here on leaves the next start to drop what of it did not reach
    // the hub. Its node and link record, which name nothing until the
    // entry's record does, are written while the disk makes the name
    // durable: a crash of the machine in between leaves at most records no
    // entry names, as a make cut off before its entry's record does.
    if (make != nullptr) {
      make->number = lockedChanges_->BeforeMake(
          make->lock, MadeEntry{{{parent, params.name}}, entry.fileId, MadeEntry::Kind::Make}, {},
          LockedChanges::Recorded::Written);
    }
    // Sent without waiting: the manager commits the link record meanwhile.
    auto node = MakeQueryCall(*this, GetCurrentPriority(), fileStore_, &FileStore::FileNodeManagerBase::Create,
                              entry.fileId);
    return [this, node, make] {
      node->Get(*this);
      if (make != nullptr) {
        lockedChanges_->AwaitRecorded(*make->number);
      }
      ORVIK_DEBUG_POINT("FileSystem.Create.NodeWritten");
    };
  };
  ORVIK_DEBUG_POINT("FileSystem.Create.Begin");
  const EntryKey key = fsManager_->Create(params);
  ORVIK_DEBUG_POINT("FileSystem.Create.EntryWritten");
  // A new entry inside a pinned tree has its metadata pinned with the rest.
  pinningManager_->OnFsEntryCreated(key.fileId, key.type);
  return MakeHandle(key.linkId, key.fileId, key.type, kLiveFileSystemSnapshotId);
}

// ---- Opening ---------------------------------------------------------------------------------------

FileHandle FileSystemActor::Open(const Path& path, DesiredAccess::Type access,
                                 const FileSystem::LockingOptions& locking, bool create) {
  uint8_t flags = create ? kOpenCreate : 0;
  if (validateExtendedAttributes_ && maxExtendedAttributeSize_.has_value()) {
    flags |= kOpenValidateAttributes;
  }
  return OpenInternal(path, access, flags, locking);
}

FileHandle FileSystemActor::OpenInternal(const Path& path, DesiredAccess::Type access, uint8_t flags,
                                         const FileSystem::LockingOptions& locking) {
  if ((flags & kOpenCreate) == 0) {
    return OpenEntry(path, access, flags, locking);
  }
  try {
    return OpenEntry(path, access, flags, locking);
  } catch (const InvalidPathException&) {
    // Created below, outside the handler: creating awaits other actors.
  }
  try {
    return CreateFile(path, locking);
  } catch (const FileExistsException&) {
    // Another caller made it in between: it is opened as it stands.
  }
  return OpenEntry(path, access, flags, locking);
}

FileHandle FileSystemActor::OpenEntry(const Path& path, DesiredAccess::Type access, uint8_t flags,
                                      const FileSystem::LockingOptions& locking) {
  const uint8_t query = flags & kOpenValidateAttributes;
  FsEntry entry;
  bool atRootPoint = false;
  try {
    entry = pathManager_->GetEntry(path, query);
  } catch (const std::exception&) {
    // The folder the mount shows as its root is reached as the root.
    if (mountOptions_.rootPoint.empty() || !SamePathNoCase(path, mountOptions_.rootPoint)) {
      throw;
    }
    atRootPoint = true;
  }
  if (atRootPoint) {
    entry = pathManager_->GetEntry(Path(), query);
  }
  ValidateExtendedAttributes(entry.attributes);
  Permissions requested;
  if ((access & DesiredAccess::kRead) != 0) {
    requested.Merge(Permissions(Permission::Read));
  }
  if ((access & DesiredAccess::kWrite) != 0) {
    requested.Merge(Permissions(Permission::Write));
  }
  if (!requested.IsEmpty()) {
    fsHelper_->CheckPermissions(entry.linkId, requested);
  }
  if ((access & DesiredAccess::kParentWrite) != 0) {
    if (entry.fileId.IsRoot()) {
      ORVIK_THROW(AuthorizationException("Authorization exception."));
    }
    fsHelper_->CheckPermissions(LinkId(ParentOf(entry.linkId)), Permissions(Permission::Write));
  }
  VerifyExternalFileAccess(entry.fileId, access);
  FileHandle handle = MakeHandle(entry.linkId, entry.fileId, entry.type, snapshotId_);
  if (entry.type == FsEntry::Type::File && UsesFileLocking(path, locking) &&
      !LockFileOnOpen(path, handle, locking, PrelockListGen::Empty)) {
    ORVIK_THROW(LockingException("Locking exception."));
  }
  return handle;
}

bool FileSystemActor::UsesFileLocking(const Path& path, const FileSystem::LockingOptions& locking) const {
  // The extension lists are a live file system's: a snapshot locks only
  // when the caller forces it.
  return locking.force || (IsLiveFileSystem() && lockingExtensions_.IsLockingExtension(path, locking.application));
}

bool FileSystemActor::LockFileOnOpen(const Path& path, const FileHandle& handle,
                                     const FileSystem::LockingOptions& locking,
                                     const PrelockListGen::Func& prelock) {
  const auto lockType = static_cast<KeyRangeLocking::LockType>(locking.lockType);
  if (lockType == KeyRangeLocking::LockType::Nil) {
    return true;
  }
  const FileId parent = LockingParentOf(handle.linkId);
  const FileLocking::Hint hint = lockingExtensions_.IsHighContentionExtension(path, locking.application) ? 1 : 0;
  if (!fileLocking_->LockFileOnOpen(handle, lockType, parent, prelock, hint, locking.withdrawal)) {
    return false;
  }
  lockedChanges_->Granted(handle);
  return true;
}

void FileSystemActor::LocksLost(const std::vector<FileId>& files, const std::vector<uint64_t>& handles) {
  if (!handles.empty()) {
    ORVIK_LOG_WARNING(logger_, "The file locks of " << handles.size() << " open handles of " << files.size()
                                                    << " files were lost");
  }
  lockedChanges_->Lost(handles);
}

bool FileSystemActor::HoldsUnsentMake(const MadeEntry& made) {
  if (synchronizer_ == nullptr || GetKelsumContext().GetKelsumVersion() < KelsumVersion::V4) {
    return false;
  }
  std::vector<Tuple> keys;
  std::vector<TupleRange> ranges;
  keys.reserve(made.names.size());
  for (const auto& [directory, name] : made.names) {
    keys.push_back(fsManager_->EntryRecordKey(directory, name));
    ranges.emplace_back(keys.back().GetRange(), keys.back().GetRange());
  }
  std::optional<MutableBufferPair> node;
  // A move leaves the node as it is, and a delete keeps it until the hub
  // holds the delete: only a make's own node is its change.
  if (made.kind == MadeEntry::Kind::Make && !made.node.IsNil()) {
    // Every record of the node: its metadata, its link records.
    node = nodeHelper_ != nullptr ? nodeHelper_->MakeNodeRange(made.node) : layoutHelper_->MakeNodeRange(made.node);
    ranges.emplace_back(node->first.GetRange(), node->second.GetRange());
  }
  return AwaitCall(*this, GetCurrentPriority(), metaStore_, &MetaStoreSynchronizerTime::HoldsUnsentChanges, ranges);
}

void FileSystemActor::DropUnsentMake(const MadeEntry& made) {
  const FileId node = made.kind == MadeEntry::Kind::Make ? made.node : FileId();
  // The names first: their drop reads the node's records, which the store
  // holds until the node's own drop below lets them go (read after it, they
  // would be asked of the hub, which a drop must not wait for).
  std::set<LinkId> directories;
  for (const auto& [directory, name] : made.names) {
    fsManager_->DropUnsentEntry(directory, name, node);
    directories.insert(directory);
  }
  if (!node.IsNil()) {
    DiscardUnsentChanges({node});
  }
  pathManager_->ClearPathCache();
  // The drop takes what the store holds of each name, also another node's
  // entry of it that came in meanwhile: the directories' entries are read
  // from the hub again, or that entry would stay hidden while the cached
  // listing lasts. In calls of their own: a drop runs where nothing may wait
  // for a hub that does not answer (a sync the program withdraws, the
  // locking client's pass). One read serves every make of the directory a
  // drop takes: each read fetches the whole directory and has every file in
  // it, pinned ones fetched again, read anew, and a start that drops what a
  // former run made in a directory of thousands of files read it once for
  // each.
  for (const LinkId& directory : directories) {
    if (rereadsDue_.insert(FileId(directory)).second) {
      static_cast<void>(MakeQueryCall(*this, GetCurrentPriority(), GetSelf().lock(),
                                      &FileSystemSelf::RereadDirectory, FileId(directory)));
    }
  }
}

void FileSystemActor::RereadDirectory(const FileId& directory) {
  // The drop under way may take more names of it: they wait for this read.
  // A drop after the read has begun asks for one of its own.
  lockedChanges_->AwaitDropsUnderWay();
  rereadsDue_.erase(directory);
  try {
    RefreshDir(directory);
  } catch (const std::exception& e) {
    ORVIK_LOG_DEBUG(logger_, "The entries of " << directory << " were not read again after a drop: " << e.what());
  }
}

void FileSystemActor::DiscardUnsentChanges(const std::vector<FileId>& files) {
  // The cache first: it waits for an upload of the files under way, whose
  // end may still write their node records.
  if (dataCache_ != nullptr) {
    AwaitCall(*this, GetCurrentPriority(), dataCache_, &BlockStore::CacheInvalidationControl::DiscardFiles, files);
  }
  ORVIK_DEBUG_POINT("FileSystem.LockedWrites.PagesDropped");
  if (fileStore_ != nullptr) {
    AwaitCall(*this, GetCurrentPriority(), fileStore_, &FileStore::FileNodeManagerInternal::DiscardLocalChanges,
              VecINodeIds(files.begin(), files.end()));
  }
}

void FileSystemActor::ValidateExtendedAttributes(
    const std::vector<std::pair<std::string, MutableBuffer>>& attributes) const {
  if (!validateExtendedAttributes_ || !maxExtendedAttributeSize_.has_value()) {
    return;
  }
  for (const auto& [name, value] : attributes) {
    if (value.Size() > *maxExtendedAttributeSize_) {
      ORVIK_THROW(MaxAttributeSizeExceededException("Exceeded maximum allowed attribute size"));
    }
  }
}

// ---- Closing ---------------------------------------------------------------------------------------

void FileSystemActor::Close(const FileHandle& handle) {
  if (handle.type == FsEntry::Type::Dir) {
    return;
  }
  // A close lets go of every lock of the handle, as an unlock of them all:
  // what was changed under them, by this handle or beside it, reaches the
  // hub first, whatever the handle's mode (one opened to read has nothing
  // of its own to flush, and a read-only kelsum refuses the flush). With
  // nothing changed under its locks it closes at once, as one whose locks
  // were lost does: its flush, where it had one, said so. The locks go
  // whatever the barrier says.
  std::exception_ptr failure;
  if (lockedChanges_->HoldsChangesFor(handle)) {
    try {
      lockedChanges_->Barrier(handle, LockedChanges::Road::Unlock);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  lockedChanges_->Closed(handle);
  // Whether or not the open took a lock: the release of a handle that holds
  // none changes nothing.
  fileLocking_->ClearLocks(handle, LockingParentOf(handle.linkId));
  if (failure) {
    std::rethrow_exception(failure);
  }
}

FileId FileSystemActor::ParentOf(const LinkId& link) {
  // The tree is kept by links: an entry's parent is found under the link it
  // was reached through, which in the newer formats is not its file id.
  return pathManager_->GetParentId(FileId(link));
}

FileId FileSystemActor::LockingParentOf(const LinkId& link) {
  // Only the older locking interface takes the parent; the newer one is
  // handed nil rather than the price of a metadata read per open and close.
  if (fileLocking_->GetVersion() >= KelsumVersion::V4) {
    return FileId();
  }
  return ParentOf(link);
}

// ---- Checks before a creation ----------------------------------------------------------------------

FileSystemActor::Path FileSystemActor::CreationPath(const Path& path, FsEntry::Type type) {
  // The name and the parent both come from this one path: the host's own
  // split of the text as given would take "." or ".." for a new name, an
  // entry that no path could reach again.
  const Path normalized = FsUtils::NormalizePath(path);
  for (const Path& element : normalized) {
    if (element == "." || element == "..") {
      ORVIK_THROW(InvalidPathException("The path is invalid."), path);
    }
  }
  // A path ending in "." or "..", or one other than a directory's ending in
  // a separator, names a directory that is there already, as the host's own
  // calls read it: nothing new is made at it.
  std::string text = path.generic_string();
  const size_t last = text.find_last_not_of('/');
  const bool separatorEnd = last != std::string::npos && last + 1 < text.size();
  text.erase(last == std::string::npos ? 0 : last + 1);
  const auto [above, name] = PathText::SplitParent(text);
  const bool dotted = name == "." || name == "..";
  if (!dotted && separatorEnd && type == FsEntry::Type::File) {
    ORVIK_THROW(IsDirException("This is a directory."), path);
  }
  if (dotted || (separatorEnd && type != FsEntry::Type::Dir)) {
    // "." and ".." are read from the directory they stand in, which must be
    // there: "/a/missing/.." names nothing, though its text leads to "/a".
    const FsEntry existing = ResolveEntry(dotted ? Path(above) : normalized, kQueryPathFollowLink);
    if (existing.type != FsEntry::Type::Dir) {
      ORVIK_THROW(NotDirException("This is not a directory."), path);
    }
    ORVIK_THROW(DirExistsException("There is a directory already present."), path);
  }
  if (normalized.empty()) {
    // Nothing to name: the creation refuses it as it always has.
    return path;
  }
  // The new name as it is stored: every later step (its checks, its
  // record, the names the directory's lock hands on) names it so.
  return pathManager_->MadePath(Path("/") / normalized);
}

void FileSystemActor::CheckNewName(const Path& path) const {
  // The name the entry will have, however the path is spelled: "/a/b/" and
  // "/a/b/." name "b", where the path's own last element is ".".
  const Path normalized = FsUtils::NormalizePath(path);
  const Path& named = normalized.empty() ? path : normalized;
  // That it is UTF-8 is the make's own check, as it brings the name to the
  // form it is stored in (PathManager::MadePath).
  fsHelper_->CheckNameLength(named);
  fsHelper_->CheckCompatibleFilename(named);
}

void FileSystemActor::CheckParentPermissions(const Path& path, const Permissions& requested) const {
  static_cast<void>(CheckedParent(path, requested));
}

FsEntry FileSystemActor::CheckedParent(const Path& path, const Permissions& requested) const {
  // Through the path cache: creations in one directory then cost a lookup
  // of the new name only, not one of the directory as well.
  FsEntry parent = pathManager_->GetDirEntry(path.parent_path());
  if (parent.type == FsEntry::Type::Link) {
    // The entry is made where the link leads, as the creation's own walk
    // follows it: the right asked is that directory's, not the link's.
    parent = pathManager_->GetEntry(path.parent_path(), kQueryPathFollowLink);
  }
  fsHelper_->CheckPermissions(parent.linkId, requested);
  return parent;
}

bool FileSystemActor::IsCreationParent(const Path& path, const FsEntry& parent) {
  // Only a directory: the creation's own walk follows a link where the
  // permission check's lookup stops at it, and refuses what is no directory.
  if (parent.type != FsEntry::Type::Dir) {
    return false;
  }
  // The creation resolves the text before the last separator of the
  // normalised path; the check resolved the host's parent of the path as
  // given. They name the same directory unless a trailing separator or an
  // empty path sets them apart.
  const std::string normalized = FsUtils::NormalizePath(path).generic_string();
  if (PathText::IsRoot(normalized)) {
    return false;
  }
  const std::string checked = FsUtils::NormalizePath(path.parent_path()).generic_string();
  return Utf8ToLower(PathText::SplitParent(normalized).first) == Utf8ToLower(checked);
}
