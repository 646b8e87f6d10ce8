// The kelsum's snapshot schedules as local tools manage them: stored as
// key-value pairs of the metadata key store (SnapshotScheduleKeys.h),
// listed, created under a fresh id and deleted by label. Labels are unique
// within the kelsum without regard to case; across the kelsum's clients,
// SyncSnapshotSchedulerClient serialises creations with an exclusive lock on
// the whole schedules range, held by the hub's key-range locking service.
//
// Threads: every call blocks the calling thread, which must be outside the
// actor system, until the actors answer, without a time limit; one caller at
// a time (the snapshot REST handler serves one request at a time). Nothing
// is cached: every call reads the store anew.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Actors/Fwd.h"
#include "Common/BasicTypes/Version.h"
#include "Common/Logging/Logger.h"
#include "Common/Tuple/ConstTuple.h"
#include "KeyStore/Common/IteratorBase.h"
#include "KeyStore/Common/TupleKeyStore.h"
#include "KeyStore/SnapshotManager/SnapshotSchedule.h"

/// Failures of the store reach the caller unchanged.
class SnapshotSchedulerClient {
 public:
  /// Draws schedule ids from a generator seeded here, once.
  explicit SnapshotSchedulerClient(std::shared_ptr<TupleKeyStore> store);
  ~SnapshotSchedulerClient();
  SnapshotSchedulerClient(const SnapshotSchedulerClient&) = delete;
  SnapshotSchedulerClient& operator=(const SnapshotSchedulerClient&) = delete;

  /// An iterator standing on the stored schedule whose label equals `label`
  /// without regard to case, or one that is no longer valid. A damaged
  /// schedule is matched by the label it still shows (ReadScheduleLabel),
  /// or when it shows none by the text of its id.
  std::unique_ptr<IteratorBase<ConstTuple, ConstTuple>> Find(const std::string& label) const;
  /// Every stored schedule, sorted by label in byte order (so "Zeta" comes
  /// before "alpha"). A damaged one is left out and reported in an error
  /// log line naming its key and the label that deletes it.
  std::vector<SnapshotSchedule> List() const;
  /// Stores the schedule under a new random id; InvalidArgumentException
  /// "Schedule with that label already exists!" (nothing stored) when one
  /// with the label exists. The label is stored as given, unchecked.
  void Create(const SnapshotSchedule& schedule);
  /// InvalidArgumentException "Schedule with that label does not exist!"
  /// when no schedule, damaged or not, has the label.
  void Delete(const std::string& label) const;

 protected:
  const Logger& GetLogger() const { return logger_; }

 private:
  class IdSource;

  std::shared_ptr<TupleKeyStore> store_;
  std::unique_ptr<IdSource> newId_;
  Logger logger_{"SnapshotSchedulerClient"};
};

/// The client over the metadata key-store actor, with creations serialised
/// across the kelsum's clients by the locking service.
class SyncSnapshotSchedulerClient : public SnapshotSchedulerClient {
 public:
  /// `keyStore` serves TupleKeyStore (called at priority 0); `lockingService`
  /// serves KeyRangeLocking::KeyRangeLockingBase (called at priority 5);
  /// `nodeId` names the lock owner (lock id 0).
  SyncSnapshotSchedulerClient(ActorRef keyStore, ActorRef lockingService, NodeId nodeId);
  ~SyncSnapshotSchedulerClient();

  /// The exclusive lock on the schedules range; LockingException "Failed to
  /// lock the schedules range!" when the service refuses it.
  void LockSchedulesRange() const;
  void UnlockSchedulesRange() const;

  /// Lock, create, unlock: the label check and the write happen under the
  /// lock. The lock is released however the creation ends; a failure to
  /// release it is logged and does not hide the creation's own outcome (the
  /// service drops the lock after its 60-second retention). A refused lock
  /// writes and releases nothing.
  void Create(const SnapshotSchedule& schedule);
  /// Takes no lock.
  void Delete(const std::string& label) const { SnapshotSchedulerClient::Delete(label); }
  std::vector<SnapshotSchedule> List() const { return SnapshotSchedulerClient::List(); }

 private:
  void ReleaseLogged() const;

  ActorRef lockingService_;
  NodeId nodeId_;
};
