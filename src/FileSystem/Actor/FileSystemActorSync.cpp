// Synchronisation, refresh, pinning and cache control: the operations that
// move data between the local caches and the kelsum rather than answer one
// file request. The actor only orders the steps; the pinning manager, the
// pre-hydration manager, the metadata store with its synchroniser, the file
// store, the log store and the data cache do the work. Every call on another
// actor is awaited, so two of these operations may interleave their steps.
#include <exception>
#include <stop_token>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/CallAsync.h"
#include "BlockStore/CacheAdapter/CacheControl.h"
#include "BlockStore/LogStore/Actor/LogStore.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/FileSystem/FsUtils.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "Common/Profile/Profiler.h"
#include "Common/Utils/Utf8.h"
#include "DevSupport/DebugPointManager.h"
#include "FileStore/FileNodeManagerInternal.h"
#include "FileStore/FileStoreBase.h"
#include "FileSystem/Actor/FileSystemActor.h"
#include "FileSystem/Actor/PinnedRootsView.h"
#include "FileSystem/Client/FileSystemHelper.h"
#include "FileSystem/Client/HostOS.h"
#include "FileSystem/Client/PathManager.h"
#include "FileSystem/Locking/FileLockingAdapter.h"
#include "FileSystem/Pinning/PinningManager.h"
#include "FileSystem/Preloader/PreHydrationManager.h"
#include "MetaStore/Interface/SynchronizerControl.h"
#include "Metadata/FileNodeManager.h"
#include "Metadata/StoredProcNames.h"

namespace {

constexpr const char* kLogStoreName = "LogStore";
constexpr const char* kDataCacheName = "DataCache";
constexpr const char* kFileStoreName = "FileStore";

/// " id" for each identifier, in brackets.
struct IdList {
  const std::vector<FileId>& ids;
};

std::ostream& operator<<(std::ostream& out, const IdList& list) {
  out << "[";
  for (const FileId& id : list.ids) {
    out << " " << id;
  }
  return out << "]";
}

bool SameNormalisedPath(const boost::filesystem::path& a, const boost::filesystem::path& b) {
  return Utf8ToLower(FsUtils::NormalizePath(a).generic_string()) ==
         Utf8ToLower(FsUtils::NormalizePath(b).generic_string());
}

/// The id under which the pinning manager keeps an entry and the pinning and
/// pre-hydration managers hand it to the preload manager: the path manager
/// finds entries, their paths and their parents by the id of the link they
/// are reached through, which formats with one id per entry give the
/// entry's own id.
FileId PreloadKey(const FsEntry& entry) { return FileId(entry.linkId); }

}  // namespace

// ---- Helpers ------------------------------------------------------------------------------------

FsEntry FileSystemActor::ResolveEntry(const Path& path) {
  std::exception_ptr failure;
  try {
    return pathManager_->GetEntry(path, 0);
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  // The lookup again awaits the metadata store, which no call may do while
  // it handles an exception.
  if (!SameNormalisedPath(path, mountOptions_.rootPoint)) {
    std::rethrow_exception(failure);
  }
  return pathManager_->GetEntry(Path(), 0);
}

std::vector<FileId> FileSystemActor::KnownChildFiles(const FileId& dir) {
  std::vector<FileId> files;
  pathManager_->VisitChildren(dir, false, [&files](FsEntry* child) {
    if (child->type == FsEntry::Type::File) {
      files.push_back(child->fileId);
    }
  });
  return files;
}

void FileSystemActor::CommitLogStore() {
  // The log store writes blocks and layouts as they come; what it holds
  // back are its I/O statistics.
  if (const ActorRef logStore = FindActor(kLogStoreName)) {
    AwaitCall(*this, GetCurrentPriority(), logStore, &BlockStore::LogStoreControl::FlushIOStats);
  }
}

void FileSystemActor::AwaitPendingInvalidations() {
  // The log store hands the invalidations of the layout changes it heard of
  // to the data cache before it answers its next call.
  if (const ActorRef logStore = FindActor(kLogStoreName)) {
    AwaitCall(*this, GetCurrentPriority(), logStore, &BlockStore::LogStoreControl::GetPerformance);
  }
  if (const ActorRef dataCache = FindActor(kDataCacheName)) {
    AwaitCall(*this, GetCurrentPriority(), dataCache, &BlockStore::CacheInvalidationControl::AwaitInvalidations);
  }
  if (const ActorRef fileStore = FindActor(kFileStoreName)) {
    AwaitCall(*this, GetCurrentPriority(), fileStore,
              &FileStore::FileNodeManagerInternal::AwaitAllPendingInvalidates);
  }
}

// ---- Pinning ------------------------------------------------------------------------------------

void FileSystemActor::InitPinningManager(ActorRefWeak preloadManager) {
  pinningManager_->SetPreloadManager(std::move(preloadManager));
  if (GetKelsumContext().GetKelsumVersion() < KelsumVersion::V4) {
    pinningManager_->AwaitTryLoadCurrentPinnedEntries();
  }
}

void FileSystemActor::InitPreHydrationManager(ActorRefWeak preloadManager) {
  preHydrationManager_->SetPreloadManager(std::move(preloadManager));
}

PinningOutcome FileSystemActor::Pin(const Path& path) {
  RecordUserActivity();
  const FsEntry entry = ResolveEntry(path);
  if (!entry.isRoot && pathManager_->IsVirtualDir(entry.fileId)) {
    ORVIK_THROW(InvalidArgumentException("Restricted-view folders cannot be pinned."));
  }
  fsHelper_->CheckPermissions(entry.linkId, Permissions(Permission::Read));
  ORVIK_LOG_NOTICE(logger_, "Pinning " << entry.fileId);
  pinningManager_->Pin(PreloadKey(entry));
  return PinningOutcome{entry.fileId};
}

PinningOutcome FileSystemActor::Unpin(const Path& path) {
  RecordUserActivity();
  const FsEntry entry = ResolveEntry(path);
  fsHelper_->CheckPermissions(entry.linkId, Permissions(Permission::Read));
  ORVIK_LOG_NOTICE(logger_, "Unpinning " << entry.fileId);
  pinningManager_->Unpin(PreloadKey(entry));
  return PinningOutcome{entry.fileId};
}

bool FileSystemActor::IsPinned(const Path& path) {
  ORVIK_PROFILE_FUNCTION();
  const FsEntry entry = pathManager_->GetEntry(path, 0);
  fsHelper_->CheckPermissions(entry.linkId, Permissions(Permission::Read));
  return pinningManager_->IsPinned(PreloadKey(entry));
}

std::vector<FileId> FileSystemActor::GetPinnedRootIds() {
  ORVIK_PROFILE_FUNCTION();
  return pinningManager_->GetPinnedRootIds();
}

std::vector<PinnedEntryInfo> FileSystemActor::GetPinnedRootsInfo() {
  return PinnedRootsInMount(pinningManager_->GetPinnedEntries(), mountOptions_.rootPoint);
}

void FileSystemActor::SetOnline(bool online) {
  if (hostOS_ != nullptr) {
    hostOS_->OnCacheStateChanged(online);
  }
  if (online) {
    pinningManager_->Resume(PinningPauseReason::Disabled);
  } else {
    pinningManager_->Pause(PinningPauseReason::Disabled);
  }
}

void FileSystemActor::ReportEntryMoved(FileSystemManagerBase::MoveEntryParams& params) {
  if (!params.replacedEntry.IsNil()) {
    pinningManager_->OnFsEntryDeleted(params.replacedEntry);
  }
  // A directory's link and its entry carry the same id.
  pinningManager_->OnFsEntryMoved(params.entry, FileId(params.sourceParent), FileId(params.targetParent));
}

void FileSystemActor::ReportEntryRemoved(const FileId& id) { pinningManager_->OnFsEntryDeleted(id); }

// ---- Pre-hydration and upload state --------------------------------------------------------------

PreHydrationOutcome FileSystemActor::PreHydrate(const Path& path) {
  const FsEntry entry = ResolveEntry(path);
  ORVIK_LOG_NOTICE(logger_, "Pre-hydrating " << entry.fileId);
  preHydrationManager_->PreHydrate(PreloadKey(entry));
  return PreHydrationOutcome{entry.fileId};
}

std::vector<PreHydrationEntryInfo> FileSystemActor::GetPreHydrationRoots() {
  return preHydrationManager_->GetPreHydrationRoots(
      [this](const FileId& id) { return pathManager_->GetEntryFullPath(id).generic_string(); });
}

FsEntryState::RemoteData FileSystemActor::GetRemoteUploadState(const Path& path) {
  FileId id;
  try {
    id = pathManager_->GetEntry(path, 1).fileId;
  } catch (const InvalidPathException&) {
    return FsEntryState::kNoRemoteUpload;
  }
  return AwaitCall(*this, GetCurrentPriority(), fileStore_,
                   &FileStore::FileNodeManagerInternal::GetRemoteUploadState, id);
}

// ---- Synchronisation ------------------------------------------------------------------------------

void FileSystemActor::SyncAll() { SyncAll(std::stop_token()); }

void FileSystemActor::SyncAll(const std::stop_token& withdrawal) {
  ORVIK_LOG_NOTICE(logger_, "Sync requested...");
  lockedChanges_->AwaitDrop();
  lockedChanges_->BeforeSync();
  // The data's failure (an object store that does not answer) is told once
  // the metadata has gone: the names made and the changes of the metadata
  // do not wait for the bytes, which the data cache keeps and uploads
  // later, and a stop must not leave its makes behind for want of them.
  std::exception_ptr dataFailure;
  try {
    Flush();
    if (ORVIK_DEBUG_CONDITION("SyncMetaDataBeforeCache")) {
      StartSynchronization();
      AwaitCall(*this, GetCurrentPriority(), metaStore_, &TupleKeyStore::Flush);
    }
    if (const ActorRef dataCache = FindActor(kDataCacheName)) {
      AwaitCall(*this, GetCurrentPriority(), dataCache, &BlockStore::CacheControl::FlushCache);
    }
    CommitLogStore();
  } catch (const BlockStore::OperationCanceledException&) {
    throw;
  } catch (const std::exception& error) {
    ORVIK_LOG_WARNING(logger_,
                      "The sync's flush of the data failed; the metadata goes all the same: " << error.what());
    dataFailure = std::current_exception();
  }
  // A pass pulls before it pushes, and the hub moves the kelsum's counters
  // once it has applied the push: a second pass brings them back, so that
  // the figures are current when the sync returns.
  for (int pass = 0; pass < 2; ++pass) {
    if (!StartSynchronization(withdrawal)) {
      ORVIK_LOG_NOTICE(logger_, "Sync withdrawn while it waited for the metadata's synchronisation.");
      ORVIK_THROW(BlockStore::OperationCanceledException());
    }
  }
  AwaitPendingInvalidations();
  AwaitCall(*this, GetCurrentPriority(), metaStore_, &TupleKeyStore::Flush);
  fileLocking_->NotifySync();
  // The program's fsync: what was made under locks is at the hub, checked,
  // or the sync says what became of it.
  lockedChanges_->BarrierOfAll();
  if (dataFailure) {
    std::rethrow_exception(dataFailure);
  }
  ORVIK_LOG_NOTICE(logger_, "Sync completed.");
}

void FileSystemActor::Sync(const std::vector<FileId>& files) {
  ORVIK_LOG_DEBUG(logger_, "Sync requested for " << IdList{files} << " ...");
  lockedChanges_->AwaitDrop();
  FlushFiles(files);
  StartSynchronization();
  AwaitPendingInvalidations();
  AwaitCall(*this, GetCurrentPriority(), fileStore_, &FileStore::FileNodeManagerBase::InvalidateCache,
            VecINodeIds(files.begin(), files.end()));
  AwaitCall(*this, GetCurrentPriority(), metaStore_, &TupleKeyStore::Flush);
  fileLocking_->NotifySync();
  ORVIK_LOG_DEBUG(logger_, "Sync completed for " << IdList{files});
}

void FileSystemActor::SyncFiles(const std::vector<FileId>& files) {
  // The release pass hands the files' locks on once this returns.
  lockedChanges_->BeforeSync();
  Sync(files);
  lockedChanges_->BarrierOfFiles(files);
}

void FileSystemActor::SyncFolder(const FileId& folder, SyncDirection direction) {
  ORVIK_LOG_DEBUG(logger_, "Sync requested for folder " << folder << " ...");
  lockedChanges_->AwaitDrop();
  const std::vector<FileId> files = KnownChildFiles(folder);
  // 0 pushes this client's changes, 1 takes the kelsum's; any other value
  // only starts a synchronisation.
  switch (static_cast<uint8_t>(direction)) {
    case 0:
      FlushFiles(files);
      StartSynchronization();
      AwaitCall(*this, GetCurrentPriority(), metaStore_, &TupleKeyStore::Flush);
      break;
    case 1:
      StartSynchronization();
      AwaitPendingInvalidations();
      AwaitCall(*this, GetCurrentPriority(), fileStore_, &FileStore::FileNodeManagerBase::InvalidateCache,
                VecINodeIds(files.begin(), files.end()));
      break;
    default:
      StartSynchronization();
      break;
  }
  fileLocking_->NotifySync();
  ORVIK_LOG_DEBUG(logger_, "Sync completed for folder " << folder);
}

// ---- Pull-data barrier ------------------------------------------------------------------------------

void FileSystemActor::ImposePullDataBarrier(const VecFileIds& files) {
  // Its callers always name something; an empty barrier has nothing to pull.
  if (files.empty()) {
    return;
  }
  if (const std::optional<FileId> dir = DirectoryLink(files.front())) {
    RefreshDir(*dir);
  } else {
    DropCachedData(files);
  }
}

std::optional<FileId> FileSystemActor::DirectoryLink(const FileId& id) {
  std::optional<FsEntry> entry;
  try {
    entry = pathManager_->GetEntryById(id);
  } catch (const InvalidPathException&) {
    // Gone, or never made (a future id): nothing of it is listed here.
    return std::nullopt;
  }
  // A directory's entries are kept under its link.
  return entry->type == FsEntry::Type::Dir ? std::optional<FileId>(FileId(entry->linkId)) : std::nullopt;
}

void FileSystemActor::RefreshDir(const FileId& dir) {
  ORVIK_LOG_DEBUG(logger_, "Refresh for folder " << dir << " ...");
  Tuple argument;
  argument.AppendCompact(TupleElement(snapshotId_)).AppendCompact(TupleElement(static_cast<const Version&>(dir)));
  static_cast<void>(InvokeProc(ProcParams(StoredProcNames::kRefreshDir, std::move(argument))));
  const std::vector<FileId> files = KnownChildFiles(dir);
  AwaitPendingInvalidations();
  AwaitCall(*this, GetCurrentPriority(), fileStore_, &FileStore::FileNodeManagerBase::InvalidateCache,
            VecINodeIds(files.begin(), files.end()));
  ORVIK_LOG_DEBUG(logger_, "Refresh completed for folder " << dir);
}

void FileSystemActor::InvalidateCache(const std::vector<FileId>& files) {
  // What a lock's grant brings up to date: the locked files, and the
  // entries of a directory locked to make a name in it, which another node
  // may have made there under the same lock just before.
  if (!files.empty()) {
    if (const std::optional<FileId> dir = DirectoryLink(files.front())) {
      RefreshDir(*dir);
    }
  }
  DropCachedData(files);
}

void FileSystemActor::DropCachedData(const std::vector<FileId>& files) {
  ORVIK_LOG_DEBUG(logger_, "InvalidateCache requested for files " << IdList{files} << " ...");
  AwaitPendingInvalidations();
  // The lock's fetch put the files' layouts in the metadata store without a
  // word to the log store, which would have had the data cache check their
  // pages: a page of a block another node rewrote would be served, and
  // written back by the next write of this node.
  if (const ActorRef dataCache = FindActor(kDataCacheName)) {
    AwaitCall(*this, GetCurrentPriority(), dataCache, &BlockStore::CacheInvalidationControl::InvalidateFiles, files);
  }
  AwaitCall(*this, GetCurrentPriority(), fileStore_, &FileStore::FileNodeManagerBase::InvalidateCache,
            VecINodeIds(files.begin(), files.end()));
  fileLocking_->NotifySync();
  ORVIK_LOG_DEBUG(logger_, "InvalidateCache completed for files " << IdList{files});
}
