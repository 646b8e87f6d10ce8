// "FileLockingGC": the hub's file-locking collector for tests. The kelsum's
// file-locking service tells it of every node that renews its locks; a
// sweep releases ("UnlockHost") the locks of every holder that has been
// silent longer than the silence period, as a node that died would be.
// Sweeps run on the collector's own schedule, as a hub's do, and when a
// test asks for one.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "Actors/CallableActor.h"
#include "Common/Time/TimeSource.h"
#include "FileSystem/Locking/FileLockingGCBase.h"

namespace TestHub {

class FileLockingGCControl {
 public:
  virtual ~FileLockingGCControl() = default;
  /// Releases the locks of the holders silent longer than the period and
  /// returns their nodes, ascending. A holder the collector has never heard
  /// of is first seen now: its period starts with this sweep.
  virtual std::vector<NodeId> ReleaseSilentNodes() = 0;
  /// One sweep of the schedule; the next one is scheduled first, so that a
  /// failing sweep does not end the rhythm.
  virtual void RunScheduledSweep() = 0;
};

/// Runs in its own turns; the sweep suspends while the metadata store
/// lists and releases, and renewals are taken meanwhile.
class FileLockingGC final : public CallableActor<FileLockingGCBase, FileLockingGCControl> {
 public:
  /// `metaStore` serves MetaStoreStoredProc; the system clock of `time` is
  /// read in this actor's turns (null: the machine's clocks). A sweep
  /// runs every `sweepPeriodMs` of the machine's time from the start (0:
  /// only when asked for).
  FileLockingGC(ActorRef metaStore, TimeSourcePtr time, uint64_t silencePeriodMs, uint64_t sweepPeriodMs = 0);

  void RenewLocks(NodeId node) override;
  std::vector<NodeId> ReleaseSilentNodes() override;
  void RunScheduledSweep() override;

 protected:
  void OnStart() override;

 private:
  uint64_t NowMs() const;
  void ScheduleSweep();

  ActorRef metaStore_;
  TimeSourcePtr time_;
  uint64_t silencePeriodMs_;
  uint64_t sweepPeriodMs_;
  // Node -> when it was last heard of.
  std::map<NodeId, uint64_t> lastHeard_;
};

}  // namespace TestHub
