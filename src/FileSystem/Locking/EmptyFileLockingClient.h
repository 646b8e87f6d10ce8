// The file-locking actors of a kelsum client that keeps everything in
// memory: no other node shares its files, so every lock asked is granted at
// once, nothing is kept, and every listing is empty.
#pragma once

#include "Actors/CallableActor.h"
#include "FileSystem/Locking/FileLocking.h"

class EmptyFileLockingClient final : public CallableActor<FileLocking, FileLockingControl, FileLockingInternal> {
 public:
  bool LockFile(const FileHandle&, KeyRangeLocking::LockType, const PrelockListGen::Func&, Hint) override {
    return true;
  }
  bool LockFileExclPerNode(const FileHandle&) override { return true; }
  void ClearLocks(const FileHandle&) override {}
  bool LockByteRange(const LockFileParams&) override { return true; }
  void UnlockByteRange(const UnlockFileParams&) override {}
  void RenewLock() override {}
  bool AcquireClientLockExclusive(const FileId&, const PrelockListGen::Func&) override { return true; }
  void ReleaseClientLockExclusive(const FileId&) override {}
  FileLocksInfo ListLocks(ListLocksPolicy) override { return {}; }

  void Shutdown() override {}
  void Initialize(const ActorRef&) override {}
  void NotifySync() override {}

  void ReleaseDecayedClientLocks() override {}
  void RenewLockAndSchedule() override {}
  void ReleaseClientLocksLoop() override {}
  void TriggerReleaseClientLocks() override {}
};

namespace V3 {

class EmptyFileLockingClient final : public CallableActor<V3::FileLocking, FileLockingControl> {
 public:
  bool LockByteRange(const LockFileParams&, const FileId&) override { return true; }
  bool LockFile(const FileHandle&, KeyRangeLocking::LockType, const FileId&) override { return true; }
  bool LockParentId(const FileId&) override { return true; }
  void UnlockByteRange(const UnlockFileParams&, const FileId&) override {}
  void ClearAllLocksForFileHandle(const FileHandle&, const FileId&) override {}
  void RenewLock() override {}
  void ClearDecayedParentLocks() override {}
  bool LockFileExclPerNode(const FileHandle&, const FileId&) override { return true; }
  /// No other node holds a lock.
  bool HasRemoteLocks(const FileId&, const FileId&) override { return false; }
  FileLocksInfo ListLocks() override { return {}; }

  void Shutdown() override {}
  void Initialize(const ActorRef&) override {}
  void NotifySync() override {}
};

}  // namespace V3
