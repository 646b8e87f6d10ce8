// The push gate of a node that writes under file locks: while the node's
// lease is lapsed and some file still holds changes it made under its locks
// that have not been dropped, no push goes to the hub. The locks may have
// been handed on: a push then (a close's, or the background
// synchronisation's after an upload) would send the stale changes over the
// next holder's. The drop (DiscardLockedWrites) opens the gate again.
#pragma once

#include <atomic>
#include <memory>

#include "MetaStore/Interface/PushGate.h"

class FileLockLease;

/// Set by the file-system actor, read by the client metadata store on its
/// own turns: the state is atomic.
class LockedWritesGate final : public PushGate {
 public:
  explicit LockedWritesGate(std::shared_ptr<const FileLockLease> lease);

  /// LockLostException while changes made under the locks wait to be
  /// dropped and the lease is not trusted.
  void CheckPush() const override;
  /// Whether some file holds changes made under a lock that have not
  /// reached the hub.
  void SetPending(bool pending) { pending_.store(pending, std::memory_order_release); }

 private:
  std::shared_ptr<const FileLockLease> lease_;
  std::atomic<bool> pending_{false};
};
