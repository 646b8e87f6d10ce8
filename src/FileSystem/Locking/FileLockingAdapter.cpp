#include "FileSystem/Locking/FileLockingAdapter.h"

#include <utility>

#include "Actors/ActorCall.h"
#include "Common/Utils/ScopedAction.h"
#include "FileSystem/Locking/FileSystemLockingCalls.h"

FileLockingAdapter::FileLockGuard::FileLockGuard(ActorRef fileLocking, KelsumVersion version, const FileId& fileId,
                                                 bool granted)
    : fileLocking_(std::move(fileLocking)), version_(version), fileId_(fileId), locked_(granted) {}

FileLockingAdapter::FileLockGuard::~FileLockGuard() = default;

void FileLockingAdapter::FileLockGuard::Unlock() {
  if (!locked_) {
    return;
  }
  // The older client lets go of its directory locks as they decay.
  if (version_ < KelsumVersion::V4) {
    return;
  }
  ScopedAction markUnlocked([this] { unlocked_ = true; });
  SyncCall(0, fileLocking_, &FileLocking::ReleaseClientLockExclusive, fileId_);
}

FileLockingAdapter::FileLockingAdapter(ActorRef fileLocking, KelsumVersion version)
    : fileLocking_(std::move(fileLocking)), version_(version) {}

void FileLockingAdapter::SetFileSystemActor(const ActorRef& fileSystem) { fileSystem_ = fileSystem; }

bool FileLockingAdapter::LockFileOnOpen(const FileHandle& handle, KeyRangeLocking::LockType lockType,
                                        const FileId& parentId, const PrelockListGen::Func& prelock,
                                        FileLocking::Hint hint, const std::stop_token& withdrawal) {
  if (IsV3()) {
    return SyncCall(0, fileLocking_, &V3::FileLocking::LockFile, handle, lockType, parentId);
  }
  return SyncCall(0, fileLocking_, &FileLocking::LockFile, handle, lockType, prelock, hint, withdrawal);
}

bool FileLockingAdapter::LockFileExclPerNode(const FileHandle& handle, const FileId& parentId) {
  if (IsV3()) {
    return SyncCall(0, fileLocking_, &V3::FileLocking::LockFileExclPerNode, handle, parentId);
  }
  return SyncCall(0, fileLocking_, &FileLocking::LockFileExclPerNode, handle);
}

void FileLockingAdapter::ClearLocks(const FileHandle& handle, const FileId& parentId) {
  if (IsV3()) {
    SyncCall(0, fileLocking_, &V3::FileLocking::ClearAllLocksForFileHandle, handle, parentId);
    return;
  }
  SyncCall(0, fileLocking_, &FileLocking::ClearLocks, handle);
}

bool FileLockingAdapter::LockByteRange(const LockFileParams& params, const FileId& parentId) {
  if (IsV3()) {
    return SyncCall(0, fileLocking_, &V3::FileLocking::LockByteRange, params, parentId);
  }
  return SyncCall(0, fileLocking_, &FileLocking::LockByteRange, params);
}

void FileLockingAdapter::UnlockByteRange(const UnlockFileParams& params, const FileId& parentId) {
  if (IsV3()) {
    SyncCall(0, fileLocking_, &V3::FileLocking::UnlockByteRange, params, parentId);
    return;
  }
  SyncCall(0, fileLocking_, &FileLocking::UnlockByteRange, params);
}

std::unique_ptr<FileLockingAdapter::FileLockGuard> FileLockingAdapter::LockParent(
    const FileId& directory, const std::stop_token& withdrawal) {
  // With the ids the next directories made under a lock take, while the
  // file-system actor has few of them left (FileSystemInternal::
  // GenerateFutureFileIds): a make in a directory made just before finds its
  // lock held already.
  const bool granted = IsV3() ? SyncCall(0, fileLocking_, &V3::FileLocking::LockParentId, directory)
                              : SyncCall(0, fileLocking_, &FileLocking::AcquireClientLockExclusive, directory,
                                         PrelockListGen::FutureDirectoryIds, withdrawal);
  return std::make_unique<FileLockGuard>(fileLocking_, version_, directory, granted);
}

std::unique_ptr<FileLockingAdapter::FileLockGuard> FileLockingAdapter::LockForDelete(const FileId& entry,
                                                                                     const FileId& parentId) {
  // The entry with the siblings a program may open next, as an open takes
  // them, and no future ids: drawn from the generator, they are ids no entry
  // ever takes, and each delete sent a hundred of them to the hub, fetched,
  // invalidated and let them linger and go back.
  const bool granted = IsV3() ? !SyncCall(0, fileLocking_, &V3::FileLocking::HasRemoteLocks, entry, parentId)
                              : SyncCall(0, fileLocking_, &FileLocking::AcquireClientLockExclusive, entry,
                                         PrelockListGen::LockableSiblings, std::stop_token());
  return std::make_unique<FileLockGuard>(fileLocking_, version_, entry, granted);
}

FileLocksInfo FileLockingAdapter::ListLocks(ListLocksPolicy policy) {
  if (IsV3()) {
    return SyncCall(0, fileLocking_, &V3::FileLocking::ListLocks);
  }
  return SyncCall(0, fileLocking_, &FileLocking::ListLocks, policy);
}

void FileLockingAdapter::NotifySync() { SyncCall(0, fileLocking_, &FileLockingControl::NotifySync); }

void FileLockingAdapter::ReleaseDecayedLocks() {
  if (IsV3()) {
    SyncCall(0, fileLocking_, &V3::FileLocking::ClearDecayedParentLocks);
    return;
  }
  SyncCall(0, fileLocking_, &FileLockingInternal::ReleaseDecayedClientLocks);
}

std::shared_ptr<const FileLockLease> FileLockingAdapter::Lease() {
  if (IsV3() || !fileLocking_) {
    return nullptr;
  }
  return SyncCall(0, fileLocking_, &FileLocking::GetLease);
}
