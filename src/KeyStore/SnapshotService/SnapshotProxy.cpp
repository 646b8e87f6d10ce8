#include "KeyStore/SnapshotService/SnapshotProxy.h"

#include <exception>
#include <utility>

#include "Actors/ActorHost.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/Logger.h"
#include "KeyStore/SnapshotService/SnapshotMessages.h"
#include "SnapshotRequest.pb.h"

namespace {

std::string CurrentFailure() { return CurrentExceptionToString("", ExceptionDetails::Level::Detailed); }

}  // namespace

SnapshotProxy::SnapshotProxy(ActorRef service, ActorRef heartbeatSource, ActorRef sessionTokenSource)
    : ProxyBase(std::move(service), std::move(heartbeatSource), std::move(sessionTokenSource),
                kTimeoutCheckPeriodMilliseconds) {}

SnapshotProxy::~SnapshotProxy() = default;

SnapshotList SnapshotProxy::Send(std::unique_ptr<RequestMessage> request) {
  const Response response = SendAndAwait(std::move(request), kRequestTimeout);
  return SnapshotMessages::ToSnapshotList(*response);
}

SnapshotList SnapshotProxy::CreateSnapshot(const std::string& label) {
  const Logger& logger = GetHost()->GetLogger();
  ORVIK_LOG_INFO(logger, "Creating snapshot...");
  try {
    auto request = CreateRequest();
    SnapshotMessages::SetRequest(*request, SnapshotMessages::Operation::kCreate)->set_label(label);
    SnapshotList list = Send(std::move(request));
    // An empty answer names no snapshot for the line to show.
    if (!list.empty()) {
      ORVIK_LOG_INFO(logger, "Snapshot " << list.back().id << " (" << list.back().label << ") created.");
    }
    return list;
  } catch (...) {
    ORVIK_LOG_ERROR(logger, "Failed to create snapshot " << label << ": " << CurrentFailure());
    throw;
  }
}

SnapshotList SnapshotProxy::CreateScheduledSnapshot(const std::string& /*label*/,
                                                    const boost::uuids::uuid& /*scheduleId*/) {
  ORVIK_THROW(NotImplementedException());
}

SnapshotList SnapshotProxy::DeleteSnapshot(uint32_t id) {
  const Logger& logger = GetHost()->GetLogger();
  ORVIK_LOG_INFO(logger, "Starting the deletion of snapshot " << id << "...");
  try {
    auto request = CreateRequest();
    SnapshotMessages::SetRequest(*request, SnapshotMessages::Operation::kDelete)->set_snapshotid(id);
    SnapshotList list = Send(std::move(request));
    ORVIK_LOG_INFO(logger, "Snapshot " << id << " deleted.");
    return list;
  } catch (...) {
    ORVIK_LOG_ERROR(logger, "Failed to delete snapshot " << id << ": " << CurrentFailure());
    throw;
  }
}

SnapshotList SnapshotProxy::ListSnapshots() {
  auto request = CreateRequest();
  SnapshotMessages::SetRequest(*request, SnapshotMessages::Operation::kList);
  return Send(std::move(request));
}

SnapshotStats SnapshotProxy::GetSnapshotStats() const { ORVIK_THROW(NotImplementedException()); }

Actor* CreateSnapshotProxy(const ActorRef& service, const ActorRef& heartbeatSource,
                           const ActorRef& sessionTokenSource) {
  return new SnapshotProxy(service, heartbeatSource, sessionTokenSource);
}
