// Byte-range locks on open files, the files worth locking together with one,
// and the lock audit. The locks themselves and their protocol with the hub
// belong to the file-locking actor, reached through the adapter; the actor
// keeps no lock state of its own, and a lock request that waits suspends only
// its own call.
#include "FileSystem/Actor/FileSystemActor.h"

#include <algorithm>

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

/// Entries without a resolved path first, then by path.
void SortByPath(std::vector<FileLockAuditEntry>* entries) {
  std::sort(entries->begin(), entries->end(), [](const FileLockAuditEntry& a, const FileLockAuditEntry& b) {
    if (!a.path.has_value() || !b.path.has_value()) {
      return !a.path.has_value() && b.path.has_value();
    }
    return a.path->compare(*b.path) < 0;
  });
}

}  // namespace

bool FileSystemActor::LockByteRange(const LockFileParams& params) {
  const FileId parent = pathManager_->GetParentId(params.handle.fileId);
  return fileLocking_->LockByteRange(params, parent);
}

void FileSystemActor::UnlockByteRange(const UnlockFileParams& params) {
  const FileId parent = pathManager_->GetParentId(params.handle.fileId);
  fileLocking_->UnlockByteRange(params, parent);
}

PrelockListGen::FilePrelockList FileSystemActor::ListLockableSiblings(const FileId& file) {
  PrelockListGen::FilePrelockList siblings;
  if (pathManager_->GetEntryById(file).type != FsEntry::Type::File) {
    return siblings;
  }
  const FileId parent = pathManager_->GetParentId(file);
  pathManager_->VisitChildren(parent, false, [&](FsEntry* child) {
    if (child->fileId != file && lockingExtensions_.IsLockingExtension(child->name, Path())) {
      siblings.push_back(child->fileId);
    }
  });
  return siblings;
}

FileLockingAuditResult FileSystemActor::AuditFileLocks(ListLocksPolicy policy) {
  if (fileLocking_->GetFileLockingActor() == nullptr) {
    return {};
  }
  AuditPaths paths(*pathManager_);
  FileLockingAudit audit(fileLocking_.get(), auditor_, &paths);
  FileLockingAuditResult result = audit.AuditFileLocks(policy);
  SortByPath(&result.fileLocks);
  SortByPath(&result.parentLocks);
  return result;
}
