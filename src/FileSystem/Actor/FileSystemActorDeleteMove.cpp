// Deleting, moving and purging entries.
//
// Whatever belonged to an entry that goes (its attributes, its file data, the
// shares rooted at it) is removed only after the metadata no longer names the
// entry: a failure in between then leaves either the whole entry or
// unreferenced data, never an entry whose data is gone.
#include "FileSystem/Actor/FileSystemActor.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Actors/ActorCall.h"
#include "Common/ExceptionWrapper.h"
#include "Common/FileSystem/FsUtils.h"
#include "Common/Exceptions.h"
#include "Common/Profile/Profiler.h"
#include "ConfigManager/ConfigManagerBase.h"
#include "DevSupport/DebugPointManager.h"
#include "FileStore/FileStoreBase.h"
#include "FileSystem/Actor/EntryAttributeRemoval.h"
#include "FileSystem/Auth/UserSession/UserSessionInterfaces.h"
#include "FileSystem/Client/DirtyPathsCache.h"
#include "FileSystem/Client/FileSystemHelper.h"
#include "FileSystem/Client/PathManager.h"
#include "FileSystem/Locking/FileLockingAdapter.h"
#include "Metadata/FileSystemManagerBase.h"
#include "Metadata/RawFileSystemManagerCommon.h"

namespace {

/// The priority of the reports a removal or a move sends the actor itself.
constexpr MessagePriority kReportPriority = 5;
constexpr const char* kFileSystemTarget = "FileSystem";
/// The local setting that keeps the removed entries whose data is still to
/// be freed, one id text each.
constexpr const char* kPendingReleasesSetting = "PendingDataReleases";

}  // namespace

/// A move-only owner of at most one file lock. The lock is given back by
/// Release, which awaits the file-locking actor and so may not run while an
/// exception is being handled: RunHolding calls it after the body, on every
/// way out.
class FileSystemActor::EntryLock {
 public:
  EntryLock() = default;
  explicit EntryLock(std::unique_ptr<FileLockingAdapter::FileLockGuard> guard) : guard_(std::move(guard)) {}

  bool IsLocked() const { return guard_ != nullptr && guard_->IsLocked(); }

  void Release() {
    if (guard_ != nullptr) {
      const std::unique_ptr<FileLockingAdapter::FileLockGuard> guard = std::move(guard_);
      guard->Unlock();
    }
  }

  /// Runs the body, then releases the lock; the body's failure wins over a
  /// failed release, which is then only logged.
  template <typename Body>
  auto RunHolding(const Logger& logger, Body&& body) -> decltype(body()) {
    std::exception_ptr failure;
    try {
      auto result = body();
      Release();
      return result;
    } catch (...) {
      failure = std::current_exception();
    }
    // A release after a failure of the release itself finds nothing held.
    try {
      Release();
    } catch (const std::exception& error) {
      ORVIK_LOG_ERROR(logger, "Releasing the file lock after a failure failed: " << error.what());
    }
    std::rethrow_exception(failure);
  }

 private:
  std::unique_ptr<FileLockingAdapter::FileLockGuard> guard_;
};

DeleteOutcome FileSystemActor::Delete(const Path& path) {
  ORVIK_PROFILE_FUNCTION();
  RecordUserActivity();
  const FsEntry entry = pathManager_->GetEntry(path, kQueryPathNone);
  return DeleteFound(entry, path);
}

DeleteOutcome FileSystemActor::DeleteFound(const FsEntry& entry, const Path& path) {
  EntryLock lock = ValidateDeleteImpl(path, entry, entry.fileId);
  return lock.RunHolding(logger_, [&] {
    if (entry.type == FsEntry::Type::Dir) {
      ORVIK_THROW(IsDirException("This is a directory."), path);
    }
    // A file the node holds a lock on (an open's, a byte range's) is the
    // lock's to change, whichever call changes it: its delete is a change
    // under that lock, which the lock's barrier brings to the hub and a loss
    // of the lock drops, so that the next holder never meets it later over
    // its own change of the file.
    const FileContext locked = lockedChanges_->UnderLock(FileContext{entry.linkId, entry.fileId, snapshotId_, 0});
    if (!lockedChanges_->IsLocked(locked)) {
      RemoveEntry(entry, path);
      return DeleteOutcome{entry.fileId};
    }
    MadeEntry deleted{{}, entry.fileId, MadeEntry::Kind::Delete};
    FileId parent;
    std::string name;
    if (fsManager_->TryGetEntryLink(FileId(entry.linkId), FsEntryHints{}, &parent, &name)) {
      deleted.names.emplace_back(LinkId(parent), name);
    }
    lockedChanges_->BeforeNames(deleted);
    const uint64_t make = lockedChanges_->BeforeMake(entry.fileId, deleted, locked);
    std::exception_ptr failure;
    try {
      // Only the name goes now: what the file owns is freed once the hub
      // holds the delete (LockedChangesStores::Release), so that a drop of
      // the delete finds the file whole.
      pathManager_->DeleteEntry(entry, path);
      RemoveEntryRecords(entry, Release::AfterTheHub);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      lockedChanges_->MakeFailed(make);
      std::rethrow_exception(failure);
    }
    ORVIK_DEBUG_POINT("FileSystem.LockedDelete.Made");
    lockedChanges_->AfterMake(make);
    return DeleteOutcome{entry.fileId};
  });
}

DeleteOutcome FileSystemActor::DeleteDir(const Path& path) {
  ORVIK_PROFILE_FUNCTION();
  RecordUserActivity();
  const FsEntry entry = pathManager_->GetEntry(path, kQueryPathNone);
  // The type is told before any right: a caller learns nothing it could not
  // learn from a listing.
  if (entry.type != FsEntry::Type::Dir) {
    ORVIK_THROW(NotDirException("This is not a directory."), path);
  }
  return DeleteDirFound(entry, path);
}

DeleteOutcome FileSystemActor::DeleteDirFound(const FsEntry& entry, const Path& path) {
  static_cast<void>(ValidateDeleteImpl(path, entry, entry.fileId));
  RemoveEntry(entry, path);
  return DeleteOutcome{entry.fileId};
}

DeleteOutcome FileSystemActor::DeleteTree(const Path& path) {
  ORVIK_PROFILE_FUNCTION();
  RecordUserActivity();
  const FsEntry root = pathManager_->GetEntry(path, kQueryPathNone);
  if (root.type != FsEntry::Type::Dir) {
    ORVIK_THROW(NotDirException("This is not a directory."), path);
  }
  // Depth first with a stack of its own, by the directories' links and the
  // names in them, never by a path: a step costs the same at any depth.
  // Each entry is looked up again by its name just before it goes, as the
  // listing was read before the waits of the deletes since.
  struct Level {
    LinkId parent;
    std::string name;
    LinkId dir;
    std::vector<std::string> names;
    size_t next = 0;
  };
  const auto namesIn = [this](const LinkId& dir) {
    std::vector<std::string> names;
    pathManager_->VisitChildren(FileId(dir), false, [&](FsEntry* child) { names.push_back(child->name); });
    return names;
  };
  const auto entryIn = [&](const LinkId& dir, const std::string& name) {
    FsEntry entry;
    if (!pathManager_->LookUpChild(dir, name, &entry)) {
      ORVIK_THROW(InvalidPathException("The path is invalid."), path, name);
    }
    return entry;
  };
  std::vector<Level> levels;
  levels.push_back(Level{ResolveParentDirectory(path).linkId, root.name, root.linkId, namesIn(root.linkId)});
  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.next < level.names.size()) {
      const LinkId dir = level.dir;
      const std::string name = level.names[level.next++];
      const FsEntry child = entryIn(dir, name);
      if (child.type == FsEntry::Type::Dir) {
        levels.push_back(Level{dir, name, child.linkId, namesIn(child.linkId)});
      } else {
        static_cast<void>(DeleteFound(child, Path(name)));
      }
      continue;
    }
    const Level done = std::move(level);
    levels.pop_back();
    const FsEntry dir = entryIn(done.parent, done.name);
    if (dir.type != FsEntry::Type::Dir) {
      ORVIK_THROW(NotDirException("This is not a directory."), path, done.name);
    }
    static_cast<void>(DeleteDirFound(dir, Path(done.name)));
  }
  return DeleteOutcome{root.fileId};
}

void FileSystemActor::ValidateDelete(const Path& path, const FileId& id) {
  const FsEntry entry = pathManager_->GetEntry(path, kQueryPathNone);
  EntryLock lock = ValidateDeleteImpl(path, entry, id);
  lock.Release();
}

FileSystemActor::EntryLock FileSystemActor::ValidateDeleteImpl(const Path& path, const FsEntry& entry,
                                                               const FileId& id) {
  fsHelper_->CheckPermissions(entry.linkId, Permissions(Permission::Write));
  if (entry.type == FsEntry::Type::Dir || !lockingExtensions_.IsLockingExtension(path, Path())) {
    return EntryLock();
  }
  // The tree is kept by links, and an entry's link is not always its id.
  const FileId parent = pathManager_->GetParentId(FileId(entry.linkId));
  EntryLock lock(fileLocking_->LockForDelete(id, parent));
  if (!lock.IsLocked()) {
    // A refused guard holds nothing, but its owner still gives it back.
    lock.Release();
    ORVIK_THROW(LockingException("Locking exception."), path);
  }
  return lock;
}

FileSystemActor::EntryShares FileSystemActor::LookUpEntryShares(const FsEntry& entry) {
  const FileId& id = entry.fileId;
  std::vector<boost::uuids::uuid> principals;
  try {
    if (!pathManager_->GetSharedTo(FileId(entry.linkId), &principals)) {
      return std::nullopt;
    }
  } catch (const InvalidKeyException&) {
    return std::nullopt;
  }
  if (userSession_ == nullptr) {
    ORVIK_THROW(ActorStoppedException(), id);
  }
  return principals;
}

void FileSystemActor::AwaitDeleteSharedEntry(const FileId& id, const EntryShares& shares) {
  if (!shares.has_value()) {
    return;
  }
  if (userSession_ == nullptr) {
    ORVIK_THROW(ActorStoppedException(), id);
  }
  // The metadata does not always list who the entry is shared with; then
  // every access entry of it goes.
  std::optional<std::vector<boost::uuids::uuid>> principals;
  if (!shares->empty()) {
    principals = *shares;
  }
  AwaitCall(*this, GetCurrentPriority(), userSession_, &Auth::UserSessionControl::RevokeAccessEntries, id,
            principals);
}

void FileSystemActor::DeleteEntryData(const FileId& id) {
  // Read while the node's range is still cached here: the file store's
  // removal takes it out of the metadata cache, and a read after it would
  // ask the hub once for every node.
  const std::vector<Tuple> links = fsManager_->GetLinkRecordKeys(id);
  RemoveAllEntryAttributes(*this, *attributeHelper_, params_.nodeNumber, id);
  ORVIK_DEBUG_POINT("FileSystem.DeleteData.AttributesRemoved");
  try {
    AwaitCall(*this, GetCurrentPriority(), fileStore_, &FileStore::FileStoreBase::Delete, id);
  } catch (const InvalidKeyException&) {
    // The file store holds nothing of the entry: nothing to free.
  }
  ORVIK_DEBUG_POINT("FileSystem.DeleteData.NodeRemoved");
  fsManager_->DeleteLinkRecords(links);
}

void FileSystemActor::ReleaseRemovedEntry(const FileId& id, const EntryShares& shares) {
  // The caller hears of the removal as it stands: the entry is gone for this
  // client, and for every other once the change is pushed. A failure told
  // as the removal's would make a caller retry or report a delete that in
  // fact took effect.
  bool released = false;
  try {
    DeleteEntryData(id);
    released = true;
    AwaitDeleteSharedEntry(id, shares);
  } catch (const std::exception& error) {
    ORVIK_LOG_WARNING(logger_, "The removed entry " << id << " keeps data that nothing names: "
                                                    << GetOriginalExceptionMessage(error));
  }
  // Outside the handler: keeping the id awaits the configuration manager.
  if (!released) {
    RememberPendingRelease(id);
  }
}

void FileSystemActor::ReleaseAfterTheHub(const FileId& id) {
  EntryShares shares;
  if (const auto kept = releasesAfterTheHub_.find(id); kept != releasesAfterTheHub_.end()) {
    shares = std::move(kept->second);
    releasesAfterTheHub_.erase(kept);
  }
  ReleaseRemovedEntry(id, shares);
}

void FileSystemActor::RememberPendingRelease(const FileId& id) {
  if (std::find(pendingReleases_.begin(), pendingReleases_.end(), id) == pendingReleases_.end()) {
    pendingReleases_.push_back(id);
  }
  StorePendingReleases();
}

void FileSystemActor::StorePendingReleases() {
  if (configManager_ == nullptr) {
    return;
  }
  Config::MultiString texts;
  texts.reserve(pendingReleases_.size());
  for (const FileId& id : pendingReleases_) {
    texts.push_back(id.ToString());
  }
  // A failure to store must not fail the delete that only wanted to
  // remember a release.
  try {
    // A local setting: written where the client keeps its own files, so
    // that it holds also while the hub is out of reach, which is when a
    // release fails most often. In parts: a tree's removal can leave more
    // releases than one setting value holds.
    const Config::SettingList settings =
        Config::MakeListParts(Config::FullSettingName(kFileSystemTarget, kPendingReleasesSetting), texts);
    AwaitCall(*this, GetCurrentPriority(), configManager_, &ConfigManagerBase::SetLocalConfig, settings);
  } catch (const std::exception& error) {
    ORVIK_LOG_WARNING(logger_,
                      "The pending data releases could not be stored: " << GetOriginalExceptionMessage(error));
  }
}

void FileSystemActor::TakePendingReleases(const Config::SettingList& settings) {
  if (!IsLiveFileSystem()) {
    return;
  }
  Config::MultiString texts;
  try {
    texts = Config::GetRequiredListParts(kPendingReleasesSetting, settings);
  } catch (const std::exception&) {
    // None stored.
    return;
  }
  for (const std::string& text : texts) {
    const FileId id = FileId::FromString(text);
    if (std::find(pendingReleases_.begin(), pendingReleases_.end(), id) == pendingReleases_.end()) {
      pendingReleases_.push_back(id);
    }
  }
}

void FileSystemActor::RetryPendingReleases() {
  if (pendingReleases_.empty()) {
    return;
  }
  bool anyReleased = false;
  for (const FileId& id : std::vector<FileId>(pendingReleases_)) {
    bool released = false;
    try {
      DeleteEntryData(id);
      released = true;
    } catch (const std::exception& error) {
      ORVIK_LOG_WARNING(logger_, "The data of the removed entry "
                                     << id << " is still not freed: " << GetOriginalExceptionMessage(error));
    }
    if (released) {
      ORVIK_LOG_INFO(logger_, "Freed the data of the removed entry " << id);
      pendingReleases_.erase(std::remove(pendingReleases_.begin(), pendingReleases_.end(), id),
                             pendingReleases_.end());
      anyReleased = true;
    }
  }
  if (anyReleased) {
    StorePendingReleases();
  }
}

void FileSystemActor::RemoveEntry(const FsEntry& entry, const Path& path) {
  pathManager_->DeleteEntry(entry, path);
  RemoveEntryRecords(entry, Release::Now);
}

void FileSystemActor::RemoveEntryRecords(const FsEntry& entry, Release release) {
  const EntryShares shares = LookUpEntryShares(entry);
  ORVIK_DEBUG_POINT("FileSystem.Delete.Begin");
  try {
    fsManager_->DeleteEntry(FileId(entry.linkId), entry.type);
  } catch (const InvalidKeyException&) {
    // Already gone from the metadata, maybe by another client's change.
  }
  ORVIK_DEBUG_POINT("FileSystem.Delete.EntryRemoved");
  if (release == Release::Now) {
    ReleaseRemovedEntry(entry.fileId, shares);
  } else {
    releasesAfterTheHub_[entry.fileId] = shares;
  }
  ORVIK_DEBUG_POINT("FileSystem.Delete.Done");
  // The pinned entries are kept by the links the paths lead through.
  static_cast<void>(MakeQueryCall(*this, kReportPriority, GetSelf().lock(), &FileSystemSelf::ReportEntryRemoved,
                                  FileId(entry.linkId)));
}

MoveOutcome FileSystemActor::Move(const Path& source, const Path& destination, bool replace) {
  ORVIK_PROFILE_FUNCTION();
  RecordUserActivity();
  const FsEntry entry = pathManager_->GetEntry(source, kQueryPathNone);
  if (entry.isRoot) {
    ORVIK_THROW(InvalidPathException("The path is invalid."), source, replace);
  }
  // The names the entry has and will have, as stored: a path's own last
  // element is "." when it ends in a separator. A name other than the one
  // stored is made as a make makes it.
  const Path newName = FsUtils::NormalizePath(destination).filename();
  const bool renamed = newName.string() != entry.name;
  if (renamed) {
    // The name's rules in the form it is stored in, as a make's.
    const Path normalized = FsUtils::NormalizePath(destination);
    CheckNewName(normalized.empty() ? destination : pathManager_->MadePath(Path("/") / normalized));
    if (entry.type == FsEntry::Type::Link) {
      EntryKey key;
      key.fileId = entry.fileId;
      key.linkId = entry.linkId;
      key.type = entry.type;
      fsHelper_->CheckLinkRecordLength(newName, pathManager_->ReadLink(key).native().size());
    }
  }
  // A name spelled as a directory's ("/d/g/") takes a directory only, as
  // the system has it; its name rules first.
  const std::string spelled = destination.generic_string();
  if (entry.type != FsEntry::Type::Dir && spelled.size() > 1 &&
      (spelled.back() == '/' || (spelled.back() == '.' && spelled[spelled.size() - 2] == '/'))) {
    ORVIK_THROW(NotDirException("This is not a directory."), destination);
  }
  // Both directories are resolved once, every link on the way followed:
  // the rights are those of the directories the move takes the entry out of
  // and puts it in, and every later step names both ends by their paths
  // without links, so that what was checked is what changes.
  const FsEntry sourceParent = ResolveParentDirectory(source);
  const FsEntry destinationParent =
      source.parent_path() == destination.parent_path() ? sourceParent : ResolveParentDirectory(destination);
  // Rooted, as the caller's paths are: a refusal names the entry as the
  // caller would.
  const Path sourcePath = Path("/") / PathInDirectory(sourceParent, source).parent_path() / entry.name;
  const Path destinationPath =
      renamed ? pathManager_->MadePath(Path("/") / PathInDirectory(destinationParent, destination))
              : Path("/") / PathInDirectory(destinationParent, destination);
  const auto move = [&] {
    fsHelper_->CheckPermissions(entry.linkId, Permissions(Permission::Read));
    fsHelper_->CheckPermissions(sourceParent.linkId, Permissions{Permission::Read, Permission::Write});
    if (destinationParent.linkId != sourceParent.linkId) {
      fsHelper_->CheckPermissions(destinationParent.linkId, Permissions(Permission::Write));
    }
    MoveItem(entry, sourceParent, sourcePath, destinationParent, destinationPath, replace);
    if (dirtyPaths_ != nullptr) {
      dirtyPaths_->OnMoved(source);
    }
  };
  // The destination's name is made as a create makes one: a move onto a
  // name another node makes meanwhile is refused as onto any that exists.
  if (lockingExtensions_.IsLockingExtension(destination, Path()) || LocksNewNames()) {
    const auto underLock = [&](LockedMake* make) {
      if (make != nullptr) {
        const MadeEntry moved{{{sourceParent.linkId, sourcePath.filename().string()},
                               {destinationParent.linkId, destinationPath.filename().string()}},
                              FileId(),
                              MadeEntry::Kind::Move};
        lockedChanges_->BeforeNames(moved);
        make->number = lockedChanges_->BeforeMake(make->lock, moved);
      }
      move();
    };
    try {
      UnderDirectoryLock(destinationParent.fileId, {}, underLock);
    } catch (const LockingException&) {
      ORVIK_THROW(LockingException("Locking exception."), destination);
    }
  } else {
    move();
  }
  return MoveOutcome{entry.fileId};
}

void FileSystemActor::MoveItem(const FsEntry& source, const FsEntry& sourceParent, const Path& sourcePath,
                               const FsEntry& destinationParent, const Path& destinationPath, bool replace) {
  // The entry that gives way leaves the path cache here and its record with
  // the move's own metadata change; what else it owned goes after that.
  EntryShares replacedShares;
  const FileSystemHelper::FileDeletionCallback giveWay = [&](const FsEntry& existing, const Path& path) {
    pathManager_->DeleteEntry(existing, path);
    replacedShares = LookUpEntryShares(existing);
  };
  const FsEntry replaced =
      fsHelper_->PrepareDestination(source, destinationParent, destinationPath, replace, giveWay);
  pathManager_->CheckMovePath(source, sourcePath, destinationPath, replace);

  FileSystemManagerBase::MoveEntryParams params;
  params.sourceParent = sourceParent.linkId;
  params.targetParent = destinationParent.linkId;
  // Entries are named by their links here, as the metadata keeps the tree
  // and the pinned entries are kept.
  params.entry = FileId(source.linkId);
  params.entryType = source.type;
  params.replacedEntry = FileId(replaced.linkId);
  params.replacedType = replaced.type;
  params.sourceName = sourcePath.generic_string();
  params.targetName = destinationPath.generic_string();
  ORVIK_DEBUG_POINT("FileSystem.Move.Begin");
  try {
    fsManager_->MoveEntry(params);
  } catch (const InvalidKeyException&) {
    ORVIK_THROW(InvalidPathException("The path is invalid."), sourcePath);
  }
  ORVIK_DEBUG_POINT("FileSystem.Move.EntryMoved");
  if (replaced.type != FsEntry::Type::None) {
    ReleaseRemovedEntry(replaced.fileId, replacedShares);
  }
  static_cast<void>(
      MakeQueryCall(*this, kReportPriority, GetSelf().lock(), &FileSystemSelf::ReportEntryMoved, params));
}

void FileSystemActor::PurgeSubtree(const Path& path) {
  const FsEntry entry = pathManager_->GetEntry(path, kQueryPathNone);
  PurgeEntries(FileId(entry.linkId), std::nullopt);
}

void FileSystemActor::PurgeSubtreeById(const FileId& root, const FileId& parentOfRoot) {
  PurgeEntries(root, parentOfRoot);
}

void FileSystemActor::PurgeEntries(const FileId& root, const std::optional<FileId>& parentOfRoot) {
  // Children come before their directory, and each entry's record goes
  // before what it owned, so that an interrupted purge leaves no record
  // naming data that is gone.
  for (const RawFileSystemManagerBase::SubtreeEntry& item : rawManager_->EnumerateSubtree(root, parentOfRoot)) {
    rawManager_->DeleteEntryRecord(item);
    DeleteEntryData(item.id);
    if (!item.shareIds.empty() && userSession_ != nullptr) {
      AwaitCall(*this, GetCurrentPriority(), userSession_, &Auth::UserSessionControl::RevokeAccessEntries, item.id,
                std::optional<std::vector<boost::uuids::uuid>>(item.shareIds));
    }
  }
  pathManager_->ClearPathCache();
}
