// Byte-range locks on open files, the stores the unit of locked changes
// reaches through the actor, the files worth locking together with one, and
// the lock audit. The locks themselves and their protocol with the hub
// belong to the file-locking actor, reached through the adapter; the actor
// keeps no lock state of its own, and a lock request that waits suspends only
// its own call.
#include "FileSystem/Actor/FileSystemActor.h"

#include <exception>
#include <utility>

#include "Actors/ActorCall.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Profile/Profiler.h"
#include "MetaStore/Interface/MetaStoreSyncControl.h"
#include "MetaStore/Interface/PushGate.h"
#include "MetaStore/Interface/SynchronizerControl.h"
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
  lockedChanges_->CheckKept(
      FileContext{params.handle.linkId, params.handle.fileId, params.handle.snapshotId, params.handle.handle});
  if (!fileLocking_->LockByteRange(params, parent)) {
    return false;
  }
  lockedChanges_->Granted(params.handle);
  return true;
}

void FileSystemActor::UnlockByteRange(const UnlockFileParams& params) {
  ORVIK_PROFILE_FUNCTION();
  const FileId parent = ParentOf(params.handle.linkId);
  // The range goes to the next holder only once what was made under the
  // handle's locks is at the hub; a handle whose lock was lost says so, as
  // its every other call does. The range is let go either way: a lock the
  // barrier refused to hand on is no use to the handle any more.
  std::exception_ptr failure;
  try {
    lockedChanges_->Barrier(params.handle, LockedChanges::Road::Unlock);
  } catch (...) {
    failure = std::current_exception();
  }
  // Outside the handler: the unlock awaits the locking client.
  fileLocking_->UnlockByteRange(params, parent);
  if (failure) {
    std::rethrow_exception(failure);
  }
}

std::unique_ptr<LockedChangesStores> FileSystemActor::MakeLockedChangesStores() {
  class Stores final : public LockedChangesStores {
   public:
    explicit Stores(FileSystemActor& actor) : actor_(actor) {}
    std::shared_ptr<const FileLockLease> Lease() override { return actor_.fileLocking_->Lease(); }
    void InstallPushGate(std::shared_ptr<const PushGate> gate) override {
      try {
        AwaitCall(actor_, actor_.GetCurrentPriority(), actor_.synchronizer_, &PushGateControl::SetPushGate,
                  std::move(gate));
      } catch (const std::exception& e) {
        // The locks are granted all the same; only the closes look at the
        // lease before they push then.
        ORVIK_LOG_ERROR(actor_.logger_, "Could not hand the push gate to the synchroniser: " << e.what());
      }
    }
    void FlushFiles(const std::vector<FileId>& files) override { actor_.FlushFiles(files); }
    void Pause(std::chrono::milliseconds pause) override { actor_.AwaitDelay(pause.count()); }
    void Push() override {
      // A push of its own, shared with the barriers that wait at the same
      // time, with no pull before it.
      if (actor_.synchronizer_ != nullptr) {
        AwaitCall(actor_, actor_.GetCurrentPriority(), actor_.synchronizer_, &SynchronizerControl::Push);
      }
      AwaitCall(actor_, actor_.GetCurrentPriority(), actor_.metaStore_, &TupleKeyStore::Flush);
    }
    bool HoldsUnsent(const FileId& file) override {
      actor_.AwaitPendingInvalidations();
      return actor_.HoldsUnsentChanges(file) || actor_.HoldsWritesNotWrittenBack(file);
    }
    void AwaitPushesOut() override {
      if (actor_.synchronizer_ != nullptr) {
        AwaitCall(actor_, actor_.GetCurrentPriority(), actor_.metaStore_,
                  &MetaStoreSynchronizerTime::AwaitPushesOut);
      }
    }
    void DropUnsent(const std::vector<FileId>& files) override { actor_.DiscardUnsentChanges(files); }
    bool FileGone(const FileId& file) override {
      try {
        static_cast<void>(actor_.pathManager_->GetEntryById(file));
      } catch (const InvalidKeyException&) {
        return true;
      } catch (const InvalidPathException&) {
        return true;
      }
      return false;
    }
    bool HoldsUnsent(const MadeEntry& made) override { return actor_.HoldsUnsentMake(made); }
    bool KnowsWhatReachedTheHub() override {
      // The oldest formats' store keeps no record of what it has not sent:
      // nothing counts as unsent there.
      if (actor_.synchronizer_ == nullptr || GetKelsumContext().GetKelsumVersion() < KelsumVersion::V4) {
        return true;
      }
      return AwaitCall(actor_, actor_.GetCurrentPriority(), actor_.metaStore_,
                       &MetaStoreSynchronizerTime::KnowsSyncTime);
    }
    void DropUnsent(const MadeEntry& made) override { actor_.DropUnsentMake(made); }
    void Release(const MadeEntry& deleted) override { actor_.ReleaseAfterTheHub(deleted.node); }
    Version CommitTime() override {
      return AwaitCall(actor_, actor_.GetCurrentPriority(), actor_.metaStore_, &MetaStoreModTime::GetModTime);
    }
    Version PushedUpTo() override {
      return AwaitCall(actor_, actor_.GetCurrentPriority(), actor_.metaStore_,
                       &MetaStoreSynchronizerTime::GetSyncTime);
    }

   private:
    FileSystemActor& actor_;
  };
  return std::make_unique<Stores>(*this);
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
