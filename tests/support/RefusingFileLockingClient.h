// A file-locking client that refuses every lock and lists nothing, for the
// tests of what the file system does when its locks are refused.
#pragma once

#include "Actors/CallableActor.h"
#include "FileSystem/Locking/FileLocking.h"

class RefusingFileLockingClient final : public CallableActor<FileLocking, FileLockingControl, FileLockingInternal> {
 public:
  bool LockFile(const FileHandle&, KeyRangeLocking::LockType, const PrelockListGen::Func&, Hint) override {
    return false;
  }
  bool LockFileExclPerNode(const FileHandle&) override { return false; }
  void ClearLocks(const FileHandle&) override {}
  bool LockByteRange(const LockFileParams&) override { return false; }
  void UnlockByteRange(const UnlockFileParams&) override {}
  void RenewLock() override {}
  bool AcquireClientLockExclusive(const FileId&, const PrelockListGen::Func&) override { return false; }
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
