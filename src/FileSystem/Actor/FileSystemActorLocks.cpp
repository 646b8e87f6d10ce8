// Byte-range locks on open files, the files worth locking together with one,
// and the lock audit. The locks themselves and their protocol with the hub
// belong to the file-locking actor, reached through the adapter; the actor
// keeps no lock state of its own, and a lock request that waits suspends only
// its own call.
#include "FileSystem/Actor/FileSystemActor.h"

#include "Common/Profile/Profiler.h"
#include "FileSystem/Actor/Internal/LockAuditOrder.h"
#include "FileSystem/Client/PathManager.h"
#include "FileSystem/Locking/FileLockingAdapter.h"
#include "FileSystem/Locking/FileLockingAudit.h"
#include "FileSystem/Locking/FileLockingPaths.h"

namespace {

/// What the lock audit reads of the path manager.
class AuditPaths final : public FileLockingPaths {
 public:
  explicit AuditPaths(PathManager& paths) : paths_(paths) {}
  boost::filesystem::path GetEntryFullPath(const FileId& id) override { return paths_.GetEntryFullPath(id); }
  FsEntry::Type GetEntryType(const FileId& id) override { return paths_.GetEntryById(id).type; }

 private:
  PathManager& paths_;
};

}  // namespace

bool FileSystemActor::LockByteRange(const LockFileParams& params) {
  ORVIK_PROFILE_FUNCTION();
  const FileId parent = ParentOf(params.handle.linkId);
  if (lockLostHandles_.contains(params.handle.handle)) {
    ORVIK_THROW(LockLostException(kLockLostText), params.handle.fileId);
  }
  if (!fileLocking_->LockByteRange(params, parent)) {
    return false;
  }
  HandleLocked(params.handle);
  return true;
}

void FileSystemActor::UnlockByteRange(const UnlockFileParams& params) {
  ORVIK_PROFILE_FUNCTION();
  const FileId parent = ParentOf(params.handle.linkId);
  fileLocking_->UnlockByteRange(params, parent);
}

PrelockListGen::FilePrelockList FileSystemActor::ListLockableSiblings(const FileId& file) {
  PrelockListGen::FilePrelockList siblings;
  if (pathManager_->GetEntryById(file).type != FsEntry::Type::File) {
    return siblings;
  }
  // The path manager knows an entry by the link it is reached through.
  const FileId parent = pathManager_->GetParentId(file);
  pathManager_->VisitChildren(parent, false, [&](FsEntry* child) {
    const bool itself = FileId(child->linkId) == file || child->fileId == file;
    if (!itself && lockingExtensions_.IsLockingExtension(child->name, Path())) {
      siblings.push_back(child->fileId);
    }
  });
  return siblings;
}

FileLockingAuditResult FileSystemActor::AuditFileLocks(ListLocksPolicy policy) {
  ORVIK_PROFILE_FUNCTION();
  // Without either there is nobody to ask: no locks, or no holders' names.
  if (fileLocking_->GetFileLockingActor() == nullptr || auditor_ == nullptr) {
    return {};
  }
  AuditPaths paths(*pathManager_);
  FileLockingAudit audit(fileLocking_.get(), auditor_, &paths);
  FileLockingAuditResult result = audit.AuditFileLocks(policy);
  Internal::SortByResolvedPath(&result.fileLocks);
  Internal::SortByResolvedPath(&result.parentLocks);
  return result;
}
