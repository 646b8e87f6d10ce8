// The application locks of one file-locking client: the file and byte-range
// locks that open handles of this node take. They settle the conflicts among
// the node's own handles, above the client locks the node holds in the
// kelsum's shared lock state, and tell how strong a client lock must stay.
#pragma once

#include "KeyRangeLocking/LockingManager.h"

struct ClientLock;

/// A lock manager held in memory only: nothing is persisted, and the locks
/// disappear with the client. Intervals are owned by {node, handle number},
/// keyed as FileLockKeys describes, with lockTime 0.
///
/// Used by the file-locking client's actor only; takes no locks.
class AppLocksManager : public KeyRangeLocking::LockingManager<KeyRangeLocking::LockedInterval> {
 public:
  using LockType = KeyRangeLocking::LockType;
  using LockedInterval = KeyRangeLocking::LockedInterval;

  AppLocksManager();
  ~AppLocksManager() override;

  /// Grants the interval at `type` when no other owner holds an overlapping
  /// interval of a conflicting type: an owner's own locks never stand in its
  /// way, as a process's own locks do not under fcntl (a handle that locks
  /// what it holds already, a retry or a helper that locks what it touches,
  /// is answered at once). Where the owner holds exactly this range, the
  /// range takes `type` in place of what it held, up or down; its other
  /// ranges stay as they are. A refusal is false and changes nothing; Nil
  /// is granted and changes nothing.
  bool Lock(const LockedInterval& interval, LockType type);
  /// Whether Lock would grant it now; changes nothing.
  bool MayLock(const LockedInterval& interval, LockType type) const;

  /// The strongest type among the application locks on exactly the client
  /// lock's target (the same file with no range, or the same file and exactly
  /// the same first and last byte); Nil when there is none.
  LockType GetPrivilegeLevel(const ClientLock& lock) const;
};
