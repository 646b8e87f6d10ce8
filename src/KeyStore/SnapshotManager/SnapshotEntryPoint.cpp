#include "KeyStore/SnapshotManager/SnapshotEntryPoint.h"

#include <utility>

#include "Actors/ActorCall.h"
#include "Common/Tuple/TupleElement.h"

namespace {

constexpr MessagePriority kManagerPriority = 0;

EntryPointOperation Operation(const std::string& name, const TupleElement& argument) {
  EntryPointOperation operation;
  operation.name = name;
  operation.details.Append(argument);
  return operation;
}

}  // namespace

SnapshotEntryPoint::SnapshotEntryPoint(std::shared_ptr<const Auth::EntryPointAuthorizer> authorizer,
                                       ActorRef snapshotManager,
                                       std::unique_ptr<SyncSnapshotSchedulerClient> schedules)
    : authorizer_(std::move(authorizer)),
      snapshotManager_(std::move(snapshotManager)),
      schedules_(std::move(schedules)) {}

SnapshotEntryPoint::~SnapshotEntryPoint() = default;
SnapshotEntryPoint::SnapshotEntryPoint(SnapshotEntryPoint&&) noexcept = default;

template <typename Work>
auto SnapshotEntryPoint::AuthorizedRun(const AuthorizationParams& credentials,
                                       const std::optional<EntryPointOperation>& record, Work&& work) const {
  authorizer_->Authorize(credentials);
  if constexpr (std::is_void_v<decltype(work())>) {
    work();
    authorizer_->ReportCompletedOperation(record);
  } else {
    auto result = work();
    authorizer_->ReportCompletedOperation(record);
    return result;
  }
}

Tuple SnapshotEntryPoint::MakeCreateScheduleArgs(const SnapshotSchedule& schedule) {
  Tuple arguments;
  arguments.Append(TupleElement(schedule.label))
      .Append(TupleElement(schedule.start))
      .Append(TupleElement(schedule.interval.ToString()))
      .Append(TupleElement(schedule.retention));
  return arguments;
}

SnapshotList SnapshotEntryPoint::ListSnapshots() const {
  return CallExternal(kManagerPriority, snapshotManager_, &SnapshotManagerBase::ListSnapshots);
}

std::vector<SnapshotSchedule> SnapshotEntryPoint::ListSchedules(const AuthorizationParams& credentials) const {
  return AuthorizedRun(credentials, std::nullopt, [this] { return schedules_->List(); });
}

SnapshotList SnapshotEntryPoint::CreateSnapshot(const AuthorizationParams& credentials,
                                                const std::string& label) const {
  const EntryPointOperation record = Operation("CreateSnapshot", TupleElement(label));
  return AuthorizedRun(credentials, record, [this, &label] {
    return CallExternal(kManagerPriority, snapshotManager_, &SnapshotManagerBase::CreateSnapshot,
                        std::string(label));
  });
}

SnapshotList SnapshotEntryPoint::DeleteSnapshot(const AuthorizationParams& credentials, uint32_t id) const {
  const EntryPointOperation record = Operation("DeleteSnapshot", TupleElement(id));
  return AuthorizedRun(credentials, record, [this, id] {
    return CallExternal(kManagerPriority, snapshotManager_, &SnapshotManagerBase::DeleteSnapshot, uint32_t{id});
  });
}

void SnapshotEntryPoint::CreateSchedule(const AuthorizationParams& credentials,
                                        const SnapshotSchedule& schedule) const {
  EntryPointOperation record;
  record.name = "CreateSnapshotSchedule";
  record.details = MakeCreateScheduleArgs(schedule);
  AuthorizedRun(credentials, record, [this, &schedule] { schedules_->Create(schedule); });
}

void SnapshotEntryPoint::DeleteSchedule(const AuthorizationParams& credentials, const std::string& label) const {
  const EntryPointOperation record = Operation("DeleteSnapshotSchedule", TupleElement(label));
  AuthorizedRun(credentials, record, [this, &label] { schedules_->Delete(label); });
}
