// The authorised doorway through which local tools (the snapshot REST
// handler) list, create and delete the linked kelsum's snapshots and
// snapshot schedules. Every operation but listing the snapshots runs the
// same steps: the record of the operation is made from the arguments as
// given, the caller's credentials are checked (a refusal throws and nothing
// else happens), the work is done (a failure propagates and nothing is
// reported), the record is reported, the result returned.
//
// Threads: called from threads outside the actor system; each call blocks
// its thread until the actors answer, without a time limit. Holds no state
// of its own besides the schedule client.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Actors/Fwd.h"
#include "ConfigManager/Client/EntryPointAuthorization.h"
#include "KeyStore/SnapshotManager/SnapshotSchedule.h"
#include "KeyStore/SnapshotManager/SnapshotSchedulerClient.h"
#include "MetaStore/Interface/SnapshotManager.h"
#include "MetaStore/Interface/SnapshotRecords.h"

class SnapshotEntryPoint {
 public:
  /// `snapshotManager` serves SnapshotManagerBase for the linked kelsum (on
  /// a client, the snapshot proxy). Owns the schedule client.
  SnapshotEntryPoint(std::shared_ptr<const Auth::EntryPointAuthorizer> authorizer, ActorRef snapshotManager,
                     std::unique_ptr<SyncSnapshotSchedulerClient> schedules);
  ~SnapshotEntryPoint();
  SnapshotEntryPoint(SnapshotEntryPoint&&) noexcept;

  /// No authorisation, no report.
  SnapshotList ListSnapshots() const;
  /// Authorised; reports nothing.
  std::vector<SnapshotSchedule> ListSchedules(const AuthorizationParams& credentials) const;
  /// Reported as "CreateSnapshot" (label). Returns the list after the
  /// creation, the new snapshot last.
  SnapshotList CreateSnapshot(const AuthorizationParams& credentials, const std::string& label) const;
  /// Reported as "DeleteSnapshot" (id).
  SnapshotList DeleteSnapshot(const AuthorizationParams& credentials, uint32_t id) const;
  /// Reported as "CreateSnapshotSchedule" (MakeCreateScheduleArgs).
  void CreateSchedule(const AuthorizationParams& credentials, const SnapshotSchedule& schedule) const;
  /// Reported as "DeleteSnapshotSchedule" (the label as given).
  void DeleteSchedule(const AuthorizationParams& credentials, const std::string& label) const;

  /// (label, start as 8-byte integer, the interval's text, retention as
  /// 4-byte integer).
  static Tuple MakeCreateScheduleArgs(const SnapshotSchedule& schedule);

 private:
  template <typename Work>
  auto AuthorizedRun(const AuthorizationParams& credentials, const std::optional<EntryPointOperation>& record,
                     Work&& work) const;

  std::shared_ptr<const Auth::EntryPointAuthorizer> authorizer_;
  ActorRef snapshotManager_;
  std::unique_ptr<SyncSnapshotSchedulerClient> schedules_;
};
