// The file-locking actors of a kelsum client that keeps everything in
// memory: no other node shares its files, so every lock asked is granted at
// once, nothing is kept, and every listing is empty. The current format's
// client may be built to refuse every lock instead, the answer a file system
// meets when its locks are held elsewhere.
#pragma once

#include <cstdint>

#include "Actors/CallableActor.h"
#include "ConfigManager/Configurable.h"
#include "FileSystem/Locking/FileLocking.h"
#include "MetaStore/Interface/MetaStoreObserver.h"

class EmptyFileLockingClient final : public CallableActor<FileLocking, FileLockingControl, FileLockingInternal> {
 public:
  /// What every lock asked is answered.
  enum class Answer : uint8_t { Grant, Refuse };

  explicit EmptyFileLockingClient(Answer answer = Answer::Grant) : granted_(answer == Answer::Grant) {}

  bool LockFile(const FileHandle&, KeyRangeLocking::LockType, const PrelockListGen::Func&, Hint,
                const std::stop_token&) override {
    return granted_;
  }
  bool LockFileExclPerNode(const FileHandle&) override { return granted_; }
  void ClearLocks(const FileHandle&) override {}
  bool LockByteRange(const LockFileParams&) override { return granted_; }
  void UnlockByteRange(const UnlockFileParams&) override {}
  void RenewLock() override {}
  bool AcquireClientLockExclusive(const FileId&, const PrelockListGen::Func&, const std::stop_token&) override {
    return granted_;
  }
  void ReleaseClientLockExclusive(const FileId&) override {}
  FileLocksInfo ListLocks(ListLocksPolicy) override { return {}; }
  std::shared_ptr<const FileLockLease> GetLease() override { return nullptr; }

  void Shutdown() override {}
  void Initialize(const ActorRef&) override {}
  void NotifySync() override {}

  void ReleaseDecayedClientLocks() override {}
  void RenewLockAndSchedule() override {}
  void ReleaseClientLocksLoop() override {}
  void TriggerReleaseClientLocks() override {}
  std::vector<std::pair<ClientLock, KeyRangeLocking::LockType>> HeldClientLocks() override { return {}; }

 private:
  const bool granted_;
};

namespace V3 {

/// Serves, besides the locking interfaces, the two the format's locking
/// client is told through (remote updates of the metadata store, changed
/// settings), taking each notice and doing nothing.
class EmptyFileLockingClient final
    : public CallableActor<V3::FileLocking, FileLockingControl, MetaStoreObserver, Config::ConfigObserver> {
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

  void OnRemoteUpdates(MetaStoreTransaction) override {}
  void OnConfigChanged(const Config::SettingList&) override {}
};

}  // namespace V3
