#pragma once

#include <cstdint>

/// Keeps snapshot deletions to one at a time: the calls of the actor that
/// owns the snapshot stage may interleave while one of them awaits, and a
/// second deletion must not start while the first is running. Idle (0) or
/// deleting (the id). No locks: used only from that actor's calls.
class SnapshotDeleteCoordinator {
 public:
  /// Records the deletion of `id`. Throws SnapshotException "Snapshot
  /// deletion in progress" (extras: the requested id, the running id) when
  /// one is running; the running id stays.
  void SetDeletion(uint32_t id);
  /// Back to idle; run whether the deletion succeeded or failed.
  void ClearDeletion() { runningId_ = 0; }

  uint32_t GetRunningDeletion() const { return runningId_; }

 private:
  uint32_t runningId_ = 0;
};
