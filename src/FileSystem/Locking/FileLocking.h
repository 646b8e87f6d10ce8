// The actor interfaces through which the file-system actor locks files and
// byte ranges for its open handles, the kelsum client starts and stops file
// locking, and the file-locking client drives its own timers. A refused lock
// is the answer false, never an exception.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <utility>
#include <vector>

#include "Actors/Fwd.h"
#include "FileSystem/Locking/FileLockingRecords.h"
#include "KeyRangeLocking/ClientLock.h"

class FileLockLease;

/// Served by the file-locking client of kelsums of format 4 and newer.
class FileLocking {
 public:
  /// 1: the file is highly contended; its client lock is not kept after use.
  using Hint = uint8_t;

  virtual ~FileLocking() = default;
  /// Whole-file lock of the handle at `lockType`, prelocking what the
  /// generator names; false at once once `withdrawal` is asked to stop.
  virtual bool LockFile(const FileHandle& handle, KeyRangeLocking::LockType lockType,
                        const PrelockListGen::Func& prelock, Hint hint, const std::stop_token& withdrawal) = 0;
  /// Whole-file Exclusive lock for the node.
  virtual bool LockFileExclPerNode(const FileHandle& handle) = 0;
  /// Drops every lock of a closed handle.
  virtual void ClearLocks(const FileHandle& handle) = 0;
  /// Byte-range lock, blocking or not by the request's wait type.
  virtual bool LockByteRange(const LockFileParams& params) = 0;
  /// Releases one range or all ranges of the handle; NotLockedException
  /// "The range is not locked." for a range the handle does not hold.
  virtual void UnlockByteRange(const UnlockFileParams& params) = 0;
  /// Renews the node's locks at the metadata store.
  virtual void RenewLock() = 0;
  /// Exclusive whole-file client lock, kept until released; false at once
  /// once `withdrawal` is asked to stop.
  virtual bool AcquireClientLockExclusive(const FileId& file, const PrelockListGen::Func& prelock,
                                          const std::stop_token& withdrawal) = 0;
  /// Lets go of what AcquireClientLockExclusive kept.
  virtual void ReleaseClientLockExclusive(const FileId& file) = 0;
  /// The kelsum's file locks.
  virtual FileLocksInfo ListLocks(ListLocksPolicy policy) = 0;
  /// Until when the node's locks are trusted; null where no lease limits
  /// them. Safe to read on any thread.
  virtual std::shared_ptr<const FileLockLease> GetLease() = 0;
};

namespace V3 {

/// Served by the file-locking client of kelsums of formats below 4, which
/// also locks parent directories: `parentId` is the nil FileId when the
/// caller does not know it.
class FileLocking {
 public:
  virtual bool LockByteRange(const LockFileParams& params, const FileId& parentId) = 0;
  virtual bool LockFile(const FileHandle& handle, KeyRangeLocking::LockType lockType, const FileId& parentId) = 0;
  virtual bool LockParentId(const FileId& parentId) = 0;
  virtual void UnlockByteRange(const UnlockFileParams& params, const FileId& parentId) = 0;
  virtual void ClearAllLocksForFileHandle(const FileHandle& handle, const FileId& parentId) = 0;
  virtual void RenewLock() = 0;
  /// Releases parent-directory locks that are no longer used.
  virtual void ClearDecayedParentLocks() = 0;
  virtual bool LockFileExclPerNode(const FileHandle& handle, const FileId& parentId) = 0;
  /// True when other nodes hold locks on the file.
  virtual bool HasRemoteLocks(const FileId& file, const FileId& parentId) = 0;
  virtual FileLocksInfo ListLocks() = 0;

 protected:
  ~FileLocking() = default;
};

}  // namespace V3

/// Start and stop of file locking, served by both clients.
class FileLockingControl {
 public:
  /// Enters the shutdown state and gives up the node's locks.
  virtual void Shutdown() = 0;
  /// Keeps the file-system actor's reference and starts file locking: the
  /// locks a former run of the node left count as lost
  /// (FileSystemInternal::LocksLost, before the hub is told to let them
  /// go).
  virtual void Initialize(const ActorRef& fileSystem) = 0;
  /// The file-system actor finished a sync or a cache invalidation.
  virtual void NotifySync() = 0;

 protected:
  ~FileLockingControl() = default;
};

/// What the file-locking client posts to itself for its timers and
/// background passes.
class FileLockingInternal {
 public:
  virtual ~FileLockingInternal() = default;
  virtual void ReleaseDecayedClientLocks() = 0;
  virtual void RenewLockAndSchedule() = 0;
  virtual void ReleaseClientLocksLoop() = 0;
  virtual void TriggerReleaseClientLocks() = 0;
  /// The client locks the node believes it holds, with their levels.
  virtual std::vector<std::pair<ClientLock, KeyRangeLocking::LockType>> HeldClientLocks() = 0;
};
