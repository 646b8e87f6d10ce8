// The operations the snapshots actor serves: the root and the snapshot
// directories are answered here, everything below a snapshot directory by
// that snapshot's child. The tree is read-only, so every change is refused
// before anything else happens, and nothing is created for a refusal.
#include "FileSystem/Snapshots/SnapshotsFileSystemActor.h"

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "Actors/ActorCall.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/FileSystem/FsUtils.h"
#include "Common/GuardedExecution.h"
#include "Common/Profile/Profiler.h"
#include "FileSystem/Actor/FileSystemActor.h"
#include "FileSystem/Client/HostOS.h"
#include "FileSystem/Locking/FileLockingRecords.h"
#include "FileSystem/Snapshots/SnapshotTreeNames.h"
#include "Metadata/DirReaderCommon.h"

namespace {

// The kNo... texts go out with NotImplementedException and mark facets this tree lacks altogether;
// kReadOnly goes out with FileReadOnlyException. Callers can thus tell the two kinds of refusal
// apart by exception type, not only by wording.
constexpr const char* kNoPinning = "Pinning is not supported in snapshot mode.";
constexpr const char* kNoPreHydration = "Pre-hydration is not supported in snapshot mode.";
constexpr const char* kNoLocking = "Locking is not supported in snapshot mode.";
constexpr const char* kNoDirectLink = "Direct link is not supported in snapshot mode.";
constexpr const char* kReadOnly = "The file is read-only.";

bool IsRoot(const boost::filesystem::path& key) { return FsUtils::IsRootPath(key); }

/// The key (a snapshot directory) under which a child's path is shown: the
/// path appended the way path `/=` appends.
boost::filesystem::path Under(const boost::filesystem::path& directory, const boost::filesystem::path& path) {
  // Works on a copy, so the caller's directory path stays as it was. With directory "snapshot 7"
  // and the relative path "docs/a.txt" the result is "snapshot 7/docs/a.txt".
  boost::filesystem::path joined = directory;
  joined /= path;
  return joined;
}

}  // namespace

// ---- FileSystem -----------------------------------------------------------------------------------

FsEntry SnapshotsFileSystemActor::GetEntry(const Path& path, GetFlags::Type flags) {
  // The path is split into a key, which selects the snapshot's directory, and a rest, which is the
  // path inside that snapshot. Three cases follow: a root key is the tree's own root, a root rest
  // is the snapshot's directory itself, and anything else belongs to the child. Later methods
  // taking a path use the same split, though not all of them need all three cases.
  ORVIK_PROFILE_FUNCTION();
  const auto [key, rest] = SnapshotTree::SplitPath(path);
  if (IsRoot(key)) {
    return MakeRootEntry();
  }
  // Answered from the tables, so looking at a snapshot's directory makes no child; a key without a
  // context throws InvalidPathException. The flags play no part in this answer or in the root's.
  if (FsUtils::IsRootPath(rest)) {
    return GetSnapshotContext(key).entry;
  }
  // The child gets only the rest, because its tree begins at the snapshot's own root and knows
  // nothing of the directory name in front. GetFSActor makes the child if this is the first call
  // that needs it, so the turn may already be parked before the request is sent.
  return AwaitCall(*this, GetCurrentPriority(), GetFSActor(key), &FileSystem::GetEntry, rest, flags);
}

FsEntry SnapshotsFileSystemActor::GetEntryById(const FileContext& context) {
  ORVIK_PROFILE_FUNCTION();
  // The root id is tested first and gives the root of the whole tree, whatever snapshot id the
  // context carries.
  if (context.fileId.IsRoot()) {
    return MakeRootEntry();
  }
  // All snapshot directories share this one file id, so only the context's snapshot id tells them
  // apart. Passed to a child, the id would no longer stand for the directory that this actor
  // shows.
  if (context.fileId.IsReservedId3()) {
    return GetSnapshotEntry(context.snapshotId);
  }
  return AwaitCall(*this, GetCurrentPriority(), GetFSActor(context.snapshotId), &FileSystem::GetEntryById, context);
}

// The parameters are unnamed because the refusal does not depend on them: the path is not even
// split, so a path under an unknown snapshot is refused just like one under a known snapshot. The
// other changing operations that throw NotImplementedException do the same.
FileHandle SnapshotsFileSystemActor::Create(const Path& /*path*/, const LockingOptions& /*locking*/) {
  ORVIK_THROW(NotImplementedException());
}

FileHandle SnapshotsFileSystemActor::Open(const Path& path, DesiredAccess::Type access,
                                          const LockingOptions& locking, bool truncate) {
  ORVIK_PROFILE_FUNCTION();
  // Tested before the access mode, so a call that asks for both truncation and write access gets
  // NotImplementedException. Both tests come before the path is split, so a forbidden open makes
  // no child and does not reveal whether the path exists.
  if (truncate) {
    ORVIK_THROW(NotImplementedException());
  }
  // Anything but exactly kRead is refused, including a mode that would combine reading with
  // something else.
  if (access != DesiredAccess::kRead) {
    ORVIK_THROW(FileReadOnlyException(kReadOnly));
  }
  const auto [key, rest] = SnapshotTree::SplitPath(path);
  // Directories of this tree's own have no child that could open them, so the handle is put
  // together here from the entry. The locking options have no effect on such a handle.
  if (IsRoot(key) || FsUtils::IsRootPath(rest)) {
    // The entry is a copy of the table's record, and nothing is awaited before the handle is
    // returned, so a snapshot notification cannot change it halfway.
    const FsEntry entry = IsRoot(key) ? MakeRootEntry() : GetSnapshotContext(key).entry;
    FileHandle handle;
    handle.linkId = entry.linkId;
    handle.fileId = entry.fileId;
    // Later calls by id choose the child by this number. For the root it is kNoSnapshot, which
    // GetFSActor refuses with InvalidArgumentException, so reading through a root handle fails
    // there.
    handle.snapshotId = entry.snapshotId;
    handle.type = entry.type;
    // The number is drawn from FileSystemActor rather than from a counter of this actor; no record
    // of the handle is kept here.
    handle.handle = FileSystemActor::NextHandleNumber();
    return handle;
  }
  return AwaitCall(*this, GetCurrentPriority(), GetFSActor(key), &FileSystem::Open, rest, access, locking, truncate);
}

size_t SnapshotsFileSystemActor::Read(const FileContext& context, BasicMutableBuffer* buffer, uint64_t offset) {
  ORVIK_PROFILE_FUNCTION();
  // The child is found by the snapshot id in the context alone, as no path is at hand. The child
  // fills the caller's buffer directly, so the buffer must stay valid until this awaited call
  // returns.
  return AwaitCall(*this, GetCurrentPriority(), GetFSActor(context.snapshotId), &FileSystem::Read, context, buffer,
                   offset);
}

SharedBytes SnapshotsFileSystemActor::ReadShared(const FileContext& context, uint64_t offset, uint64_t length) {
  return AwaitCall(*this, GetCurrentPriority(), GetFSActor(context.snapshotId), &FileSystem::ReadShared, context,
                   offset, length);
}

void SnapshotsFileSystemActor::Write(const FileContext& /*context*/, MemRange /*data*/, uint64_t /*offset*/) {
  ORVIK_THROW(NotImplementedException());
}

uint64_t SnapshotsFileSystemActor::Append(const FileContext& /*context*/, MemRange /*data*/) {
  ORVIK_THROW(NotImplementedException());
}

void SnapshotsFileSystemActor::Close(const FileHandle& /*handle*/) {}

FileHandle SnapshotsFileSystemActor::CreateLink(const Path& /*path*/, const Path& /*target*/) {
  ORVIK_THROW(NotImplementedException());
}

SnapshotsFileSystemActor::Path SnapshotsFileSystemActor::ReadLink(const Path& path) {
  const auto [key, rest] = SnapshotTree::SplitPath(path);
  // The root is no link, and a key that names no snapshot fails its look-up.
  const Path target = AwaitCall(*this, GetCurrentPriority(), GetFSActor(key), &FileSystem::ReadLink, rest);
  // The child answers in terms of its own tree, so the key is put in front again to make the
  // target a path of this tree. Without it, the first part of the target would be taken for a
  // snapshot's directory.
  return Under(key, target);
}

void SnapshotsFileSystemActor::SetEndOfFile(const Path& /*path*/, uint64_t /*size*/) {
  ORVIK_THROW(NotImplementedException());
}

void SnapshotsFileSystemActor::SetEndOfFileById(const FileContext& /*context*/, uint64_t /*size*/) {
  ORVIK_THROW(NotImplementedException());
}

DeleteOutcome SnapshotsFileSystemActor::Delete(const Path& /*path*/) { ORVIK_THROW(NotImplementedException()); }

// The validating calls and RemoveAttribute report the file as read-only, whereas Delete and its
// relatives throw NotImplementedException. Code that handles refusals has to expect both types.
void SnapshotsFileSystemActor::ValidateDelete(const Path& /*path*/, const FileId& /*id*/) {
  ORVIK_THROW(FileReadOnlyException(kReadOnly));
}

MoveOutcome SnapshotsFileSystemActor::Move(const Path& /*source*/, const Path& /*destination*/, bool /*replace*/) {
  ORVIK_THROW(NotImplementedException());
}

FileHandle SnapshotsFileSystemActor::CreateDir(const Path& /*path*/) { ORVIK_THROW(NotImplementedException()); }

DeleteOutcome SnapshotsFileSystemActor::DeleteDir(const Path& /*path*/) { ORVIK_THROW(NotImplementedException()); }

DeleteOutcome SnapshotsFileSystemActor::DeleteTree(const Path& /*path*/) { ORVIK_THROW(NotImplementedException()); }

std::vector<FsEntry> SnapshotsFileSystemActor::ReadDir(const Path& path) {
  ORVIK_PROFILE_FUNCTION();
  const auto [key, rest] = SnapshotTree::SplitPath(path);
  // Only the root is listed here. A snapshot's directory has a root rest, which goes to the child
  // and lists the top of that snapshot, so unlike GetEntry this makes the child.
  if (IsRoot(key)) {
    return ListSnapshotDirs();
  }
  return AwaitCall(*this, GetCurrentPriority(), GetFSActor(key), &FileSystem::ReadDir, rest);
}

// For the root, neither the cursor nor maxCount is looked at: with 25 snapshots and a maxCount of
// 10, all 25 entries come back together with an empty cursor. Below the root the child does the
// paging, and the cursor it returns is passed on untouched, so a cursor must be used again with a
// path of the same snapshot.
ReadDirResult SnapshotsFileSystemActor::ReadDirPartial(const Path& path, Tuple cursor, uint64_t maxCount) {
  ORVIK_PROFILE_FUNCTION();
  const auto [key, rest] = SnapshotTree::SplitPath(path);
  if (IsRoot(key)) {
    // The root holds few entries: all of them at once, whatever was asked.
    return ReadDirResult{ListSnapshotDirs(), Tuple()};
  }
  return AwaitCall(*this, GetCurrentPriority(), GetFSActor(key), &FileSystem::ReadDirPartial, rest,
                   std::move(cursor), maxCount);
}

bool SnapshotsFileSystemActor::IsDirEmpty(const Path& path) {
  ORVIK_PROFILE_FUNCTION();
  const auto [key, rest] = SnapshotTree::SplitPath(path);
  if (IsRoot(key)) {
    // Decided by the name table, without asking a child. For a snapshot's directory the question
    // goes to the child, about its root.
    return snapshotIdsByName_.empty();
  }
  return AwaitCall(*this, GetCurrentPriority(), GetFSActor(key), &FileSystem::IsDirEmpty, rest);
}

bool SnapshotsFileSystemActor::FileExists(const Path& path) {
  ORVIK_PROFILE_FUNCTION();
  const auto [key, rest] = SnapshotTree::SplitPath(path);
  return AwaitCall(*this, GetCurrentPriority(), GetFSActor(key), &FileSystem::FileExists, rest);
}

bool SnapshotsFileSystemActor::DirExists(const Path& path) {
  ORVIK_PROFILE_FUNCTION();
  const auto [key, rest] = SnapshotTree::SplitPath(path);
  // The root exists even when there are no snapshots, so it is answered without a look-up.
  if (IsRoot(key)) {
    return true;
  }
  return AwaitCall(*this, GetCurrentPriority(), GetFSActor(key), &FileSystem::DirExists, rest);
}

ListAttrResult SnapshotsFileSystemActor::ListAttributes(const Path& path) {
  ORVIK_PROFILE_FUNCTION();
  const auto [key, rest] = SnapshotTree::SplitPath(path);
  if (IsRoot(key)) {
    return {};
  }
  return AwaitCall(*this, GetCurrentPriority(), GetFSActor(key), &FileSystem::ListAttributes, rest);
}

ListAttrResult SnapshotsFileSystemActor::ListAttributesById(const FileContext& context) {
  ORVIK_PROFILE_FUNCTION();
  // Neither the root nor a snapshot's directory is asked of a child here: both ids denote
  // directories this actor shows itself, and the root's context has no snapshot to choose a child
  // by.
  if (context.fileId.IsRoot() || context.fileId.IsReservedId3()) {
    return {};
  }
  return AwaitCall(*this, GetCurrentPriority(), GetFSActor(context.snapshotId), &FileSystem::ListAttributesById,
                   context);
}

GetAttrOutcome SnapshotsFileSystemActor::GetAttribute(const Path& path, const GetAttrParams& params,
                                                      MutableBuffer* value) {
  const auto [key, rest] = SnapshotTree::SplitPath(path);
  if (IsRoot(key)) {
    // The root has no attributes: the outcome is a default-made one and the caller's value buffer
    // is left untouched. A snapshot's directory is not caught here and is asked of the child as
    // its root.
    return GetAttrOutcome{};
  }
  return AwaitCall(*this, GetCurrentPriority(), GetFSActor(key), &FileSystem::GetAttribute, rest, params, value);
}

SetAttrResult SnapshotsFileSystemActor::SetAttribute(const Path& /*path*/, const SetAttrParams& /*params*/,
                                                     const MemRange& /*value*/) {
  ORVIK_THROW(NotImplementedException());
}

void SnapshotsFileSystemActor::ValidateRemoveAttribute(const Path& /*path*/) {
  ORVIK_THROW(FileReadOnlyException(kReadOnly));
}

RemoveAttrOutcome SnapshotsFileSystemActor::RemoveAttribute(const Path& /*path*/, std::string /*name*/) {
  ORVIK_THROW(FileReadOnlyException(kReadOnly));
}

// Size and limits are constant members fixed at construction, so neither call asks a child, and
// both answer the same with or without snapshots.
FsSize SnapshotsFileSystemActor::GetSize() { return size_; }

FsLimits SnapshotsFileSystemActor::GetLimits() { return limits_; }

FsStats SnapshotsFileSystemActor::GetStatistics() {
  ORVIK_PROFILE_FUNCTION();
  return FsStats{};
}

void SnapshotsFileSystemActor::FlushAll() {}

// This is the file system's flush of one handle; since the tree accepts no writes, there is no
// data to push out. The Flush without parameters belongs to the key-store facet and is a separate
// method.
void SnapshotsFileSystemActor::Flush(const FileHandle& /*handle*/) {}

PinningOutcome SnapshotsFileSystemActor::Pin(const Path& /*path*/) {
  ORVIK_THROW(NotImplementedException(kNoPinning));
}

PinningOutcome SnapshotsFileSystemActor::Unpin(const Path& /*path*/) {
  ORVIK_THROW(NotImplementedException(kNoPinning));
}

bool SnapshotsFileSystemActor::IsPinned(const Path& /*path*/) { ORVIK_THROW(NotImplementedException(kNoPinning)); }

std::vector<FileId> SnapshotsFileSystemActor::GetPinnedRootIds() {
  ORVIK_THROW(NotImplementedException(kNoPinning));
}

PreHydrationOutcome SnapshotsFileSystemActor::PreHydrate(const Path& /*path*/) {
  ORVIK_THROW(NotImplementedException(kNoPreHydration));
}

// Every lock is reported as granted and none is recorded, so two callers asking for the same range
// both succeed, and the unlock below has nothing to release.
bool SnapshotsFileSystemActor::LockByteRange(const LockFileParams& /*params*/) { return true; }

void SnapshotsFileSystemActor::UnlockByteRange(const UnlockFileParams& /*params*/) {}

void SnapshotsFileSystemActor::SetUpdateTime(const Path& /*path*/, uint64_t /*time*/) {
  ORVIK_THROW(NotImplementedException());
}

void SnapshotsFileSystemActor::SetUpdateTimeById(const FileContext& /*context*/, uint64_t /*time*/) {
  ORVIK_THROW(NotImplementedException());
}

void SnapshotsFileSystemActor::SetUnixOwner(const Path& /*path*/, const UnixPermissions::Owner& /*owner*/) {
  ORVIK_THROW(NotImplementedException());
}

void SnapshotsFileSystemActor::SetUnixMode(const Path& /*path*/, uint32_t /*mode*/) {
  ORVIK_THROW(NotImplementedException());
}

void SnapshotsFileSystemActor::SetUnixModeById(const FileId& /*id*/, uint32_t /*mode*/) {
  ORVIK_THROW(NotImplementedException());
}

// ---- FileSystemControl ----------------------------------------------------------------------------

ShareAccess::Access SnapshotsFileSystemActor::GetAccessData(const FileId& id) const {
  // A call by id may name any snapshot, opened before or not (its child is
  // made when the call comes): every snapshot is asked, its child made when
  // missing, and the newest that knows the id answers for its place. The
  // ids are taken before the first await: a deletion notice or a reload
  // that runs while a child is made or asked changes the table, so each
  // snapshot is looked up again when its turn comes.
  auto* self = const_cast<SnapshotsFileSystemActor*>(this);
  std::vector<uint32_t> newestFirst;
  newestFirst.reserve(snapshots_.size());
  // The table is ordered by ascending id, so walking it backwards puts the highest id first: ids
  // 3, 5 and 9 are asked in the order 9, 5, 3.
  for (auto snapshot = snapshots_.rbegin(); snapshot != snapshots_.rend(); ++snapshot) {
    newestFirst.push_back(snapshot->first);
  }
  for (const uint32_t snapshotId : newestFirst) {
    // A snapshot removed while an earlier one was being asked is passed over. One added since then
    // is not asked at all, as its id is not in the list.
    if (!snapshots_.contains(snapshotId)) {
      continue;
    }
    try {
      const ActorRef child = self->GetFSActor(snapshotId);
      // The first answer ends the search. The await is inside the try on purpose: "unknown here"
      // arrives as an exception from the child and must lead on to the next snapshot. An exception
      // of any type not caught below ends the whole search and reaches the caller.
      return AwaitCall(*self, GetCurrentPriority(), child, &FileSystemControl::GetAccessData, id);
    } catch (const InvalidKeyException&) {
      // Not in this snapshot: no keys under the id there,
    } catch (const InvalidPathException&) {
      // or no entry of that id (deleted before the snapshot was taken), or
      // the snapshot went while its child was made.
    }
  }
  // Reached when no snapshot gave an answer, which includes the case of an empty table.
  ORVIK_THROW(InvalidKeyException("Invalid key."));
}

SnapshotsFileSystemActor::Path SnapshotsFileSystemActor::GetResolvedPath(const Path& path, bool followLast) {
  const auto [key, rest] = SnapshotTree::SplitPath(path);
  if (IsRoot(key) || FsUtils::IsRootPath(rest)) {
    return path;
  }
  // Declared outside the try so that only finding or making the child is guarded. An
  // InvalidPathException thrown while the child resolves the path is a real failure of that path
  // and must still reach the caller.
  ActorRef child;
  try {
    child = GetFSActor(key);
  } catch (const InvalidPathException&) {
    // A key that names no snapshot is no error here: the caller gets its path back unchanged. The
    // same happens when the snapshot goes away while its child is being made.
    return path;
  }
  // Unlike in ReadLink, the snapshot's directory is not put in front of the result: the caller
  // gets a path of the snapshot's own tree.
  return AwaitCall(*this, GetCurrentPriority(), child, &FileSystemResolvedPaths::GetResolvedPath, rest, followLast);
}

void SnapshotsFileSystemActor::ShareGranted(const FileId& /*id*/, const boost::uuids::uuid& /*principal*/) {
  ORVIK_THROW(NotImplementedException());
}

void SnapshotsFileSystemActor::ShareRevoked(const FileId& /*id*/, const boost::uuids::uuid& /*principal*/,
                                            bool /*noShareLeft*/) {
  ORVIK_THROW(NotImplementedException());
}

void SnapshotsFileSystemActor::SetOnline(bool online) {
  // The actor may run without a host, in which case the change of state is dropped; nothing is
  // stored for a later host.
  if (hostOS_ != nullptr) {
    hostOS_->OnCacheStateChanged(online);
  }
}

MountOptions SnapshotsFileSystemActor::GetMountOptions() const { return mountOptions_; }

void SnapshotsFileSystemActor::EnableNotifications(const std::string& /*rootPoint*/) {}

void SnapshotsFileSystemActor::ApplyMountOptions(const MountOptions& /*options*/) {}

void SnapshotsFileSystemActor::DisableNotifications(const std::optional<MountError>& /*error*/) {}

void SnapshotsFileSystemActor::SetHostFlag(bool flag) {
  // The flag is stored before the host is told, so a host that asks for it in response sees the
  // new value. The notice goes out even if the flag already had this value, and without a host the
  // flag is still kept.
  hostFlag_ = flag;
  if (hostOS_ != nullptr) {
    hostOS_->NotifyTreeChanged({}, {});
  }
}

bool SnapshotsFileSystemActor::GetHostFlag() { return hostFlag_; }

// The root is made up from the snapshot table by MakeRootEntry rather than read from a store, so
// the answer does not depend on any state.
bool SnapshotsFileSystemActor::IsVirtualRoot() { return true; }

void SnapshotsFileSystemActor::PurgeSubtree(const Path& /*path*/) { ORVIK_THROW(NotImplementedException()); }

void SnapshotsFileSystemActor::PurgeSubtreeById(const FileId& /*root*/, const FileId& /*parentOfRoot*/) {
  ORVIK_THROW(NotImplementedException());
}

void SnapshotsFileSystemActor::RegisterRootPointObserver(const RootPointHandler& /*handler*/) {
  ORVIK_THROW(NotImplementedException());
}

void SnapshotsFileSystemActor::DeregisterRootPointObserver(const RootPointHandler& /*handler*/) {
  ORVIK_THROW(NotImplementedException());
}

void SnapshotsFileSystemActor::InitPinningManager(ActorRefWeak /*preloadManager*/) {
  ORVIK_THROW(NotImplementedException(kNoPinning));
}

void SnapshotsFileSystemActor::InitPreHydrationManager(ActorRefWeak /*preloadManager*/) {
  ORVIK_THROW(NotImplementedException(kNoPreHydration));
}

// ---- FileSystemExtended ---------------------------------------------------------------------------

SnapshotsFileSystemActor::Path SnapshotsFileSystemActor::GetEntryPath(const FileId& id, uint32_t snapshotId) {
  // The directory is looked up first: an unknown snapshot asks no child.
  const Path directory(GetSnapshotEntry(snapshotId).name);
  if (id.IsReservedId3()) {
    return directory;
  }
  const Path path = AwaitCall(*this, GetCurrentPriority(), GetFSActor(snapshotId), &FileSystemExtended::GetEntryPath,
                              id, snapshotId);
  // The child's path starts at the snapshot's root. The directory's shown name goes in front, so
  // that the result can be passed back to the path operations of this tree.
  return Under(directory, path);
}

bool SnapshotsFileSystemActor::IsInSubtree(const FileId& /*root*/, const FileId& /*id*/) {
  ORVIK_THROW(NotImplementedException(kNoPinning));
}

FsEntry SnapshotsFileSystemActor::GetEntryByIdOptionallyDecrypted(const FileContext& /*context*/) {
  ORVIK_THROW(NotImplementedException());
}

FsEntry SnapshotsFileSystemActor::GetEntryWithParentIdHint(const GetEntryHintParams& /*params*/) {
  ORVIK_THROW(NotImplementedException());
}

std::vector<FsEntryStateRecord> SnapshotsFileSystemActor::GetEntriesState(const std::vector<Path>& paths) {
  // One record per path, in the same order, so callers can match them by index; an empty list
  // gives an empty result. Only isExternalFile is set below, and the other fields keep their
  // default values.
  std::vector<FsEntryStateRecord> states(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    // Each path is guarded on its own: one that names no snapshot, or whose child throws, is
    // logged and counts as not external, and the remaining paths are still answered. The paths are
    // asked one after another, each awaited before the next.
    states[i].isExternalFile = ExecuteGuarded([&] { return IsExternalFile(paths[i], kNoSnapshot); },
                                              [this](const std::string& failure) {
                                                ORVIK_LOG_DEBUG(logger_, failure);
                                                return false;
                                              },
                                              ExceptionDetails::Level::Detailed);
  }
  return states;
}

std::vector<PinnedEntryInfo> SnapshotsFileSystemActor::GetPinnedRootsInfo() {
  ORVIK_THROW(NotImplementedException(kNoPinning));
}

std::vector<PreHydrationEntryInfo> SnapshotsFileSystemActor::GetPreHydrationRoots() {
  ORVIK_THROW(NotImplementedException(kNoPreHydration));
}

FsEntryState::RemoteData SnapshotsFileSystemActor::GetRemoteUploadState(const Path& /*path*/) {
  ORVIK_THROW(NotImplementedException());
}

std::string SnapshotsFileSystemActor::GetDirectLink(const Path& /*path*/, int32_t /*kind*/) {
  ORVIK_THROW(NotImplementedException(kNoDirectLink));
}

// The child is chosen by the path's key alone; the snapshot id has no part in that choice and is
// only handed on. This is why GetEntriesState can pass kNoSnapshot for every path.
bool SnapshotsFileSystemActor::IsExternalFile(const Path& path, uint32_t snapshotId) {
  const auto [key, rest] = SnapshotTree::SplitPath(path);
  // The root and the snapshot directories are entries this actor makes up itself, so they are
  // never external and no child is made to find out.
  if (IsRoot(key) || FsUtils::IsRootPath(rest)) {
    return false;
  }
  return AwaitCall(*this, GetCurrentPriority(), GetFSActor(key), &FileSystemExtended::IsExternalFile, rest,
                   snapshotId);
}

// ---- FileSystemInternal ---------------------------------------------------------------------------

FileId SnapshotsFileSystemActor::GetEntryId(const Path& /*path*/, bool /*followLink*/) {
  ORVIK_THROW(NotImplementedException());
}

FsEntry::Type SnapshotsFileSystemActor::GetEntryType(const Path& /*path*/, bool /*followLink*/) {
  ORVIK_THROW(NotImplementedException());
}

FileId SnapshotsFileSystemActor::GetEntryParentId(const FileId& id, uint32_t snapshotId) {
  // The id is enough to choose the child here, as in the three calls that follow. The snapshot id
  // is passed along as well, since the child's interface takes it too. kNoSnapshot is refused by
  // GetFSActor before anything is sent.
  return AwaitCall(*this, GetCurrentPriority(), GetFSActor(snapshotId), &FileSystemInternal::GetEntryParentId, id,
                   snapshotId);
}

PreloadDirEntriesResult SnapshotsFileSystemActor::ReadDirForPinning(const FileId& dir, uint32_t snapshotId) {
  return AwaitCall(*this, GetCurrentPriority(), GetFSActor(snapshotId), &FileSystemInternal::ReadDirForPinning, dir,
                   snapshotId);
}

std::vector<FileId> SnapshotsFileSystemActor::ReadDirForPrefetch(const FileId& dir, uint32_t count,
                                                                 uint32_t snapshotId) {
  return AwaitCall(*this, GetCurrentPriority(), GetFSActor(snapshotId), &FileSystemInternal::ReadDirForPrefetch, dir,
                   count, snapshotId);
}

FsEntryResult SnapshotsFileSystemActor::GetEncryptedEntry(const FileId& id, uint32_t snapshotId) {
  return AwaitCall(*this, GetCurrentPriority(), GetFSActor(snapshotId), &FileSystemInternal::GetEncryptedEntry, id,
                   snapshotId);
}

PrelockListGen::FilePrelockList SnapshotsFileSystemActor::ListLockableSiblings(const FileId& /*file*/) {
  ORVIK_THROW(NotImplementedException(kNoLocking));
}

PrelockListGen::FilePrelockList SnapshotsFileSystemActor::GenerateFutureFileIds(uint64_t /*count*/) {
  ORVIK_THROW(NotImplementedException(kNoLocking));
}

void SnapshotsFileSystemActor::ImposePullDataBarrier(const VecFileIds& /*files*/) {
  ORVIK_THROW(NotImplementedException());
}

// Throws rather than returning false, so a caller cannot mistake the refusal for a file without
// metadata; the output record is not touched.
bool SnapshotsFileSystemActor::GetFileMetadata(const FileId& /*id*/, FileMetadata* /*metadata*/) const {
  ORVIK_THROW(NotImplementedException());
}

void SnapshotsFileSystemActor::FillOsAttributes(FsEntry* /*entry*/) const { ORVIK_THROW(NotImplementedException()); }

bool SnapshotsFileSystemActor::FillMetadata(FsEntry* /*entry*/) const { ORVIK_THROW(NotImplementedException()); }

std::vector<FileId> SnapshotsFileSystemActor::FilesTheHubMayHold(const std::vector<FileId>& /*files*/) {
  ORVIK_THROW(NotImplementedException(kNoLocking));
}

void SnapshotsFileSystemActor::InvalidateCache(const std::vector<FileId>& /*files*/) {
  ORVIK_THROW(NotImplementedException());
}

void SnapshotsFileSystemActor::SyncFiles(const std::vector<FileId>& /*files*/) {
  ORVIK_THROW(NotImplementedException());
}

void SnapshotsFileSystemActor::LocksLost(const std::vector<FileId>& /*files*/,
                                         const std::vector<uint64_t>& /*handles*/) {
  ORVIK_THROW(NotImplementedException());
}

// ---- Observers without effect and the configuration ----------------------------------------------

void SnapshotsFileSystemActor::OnRemoteUpdates(MetaStoreTransaction /*transaction*/) {}

void SnapshotsFileSystemActor::OnStaleMetadataInvalidated() {}

// The new settings are only passed on and not stored, because the actor's own copy is constant.
// The mount options read at construction do not change either.
void SnapshotsFileSystemActor::ApplySettings(const Config::SettingList& settings) {
  std::vector<uint32_t> ids;
  ids.reserve(snapshots_.size());
  for (const auto& [id, context] : snapshots_) {
    ids.push_back(id);
  }
  // Making a child awaits, and the tables may change meanwhile: the ids are
  // taken first.
  for (const uint32_t id : ids) {
    // MakeQueryCall sends without waiting for the answer, so one child's work on the settings does
    // not hold up the next child. Only GetFSActor may park the loop, when a child has to be made
    // first.
    static_cast<void>(
        MakeQueryCall(*this, GetCurrentPriority(), GetFSActor(id), &Config::Configurable::ApplySettings, settings));
  }
}

Config::EffectiveConfigMap SnapshotsFileSystemActor::GetSettings() {
  // Without this test, begin() of the empty table would be dereferenced below.
  if (snapshots_.empty()) {
    return {};
  }
  // One child speaks for all: with ids 4, 7 and 9, snapshot 4 is asked. The id is read from the
  // table before the child is awaited, so a change of the table meanwhile does no harm. If that
  // child does not exist yet, this query makes it.
  return AwaitCall(*this, GetCurrentPriority(), GetFSActor(snapshots_.begin()->first),
                   &Config::Configurable::GetSettings);
}

std::vector<std::pair<std::string, Config::ConfigApplyStatus>> SnapshotsFileSystemActor::GetExtraSettings() {
  return {};
}
