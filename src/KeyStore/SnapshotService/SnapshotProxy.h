// The actor "SnapshotProxy": the hub's "SnapshotService" as a client sees
// it. Create, delete and list are each one request with a 30-second
// time-out and its answer, the snapshot list. Request ids, deadlines, the
// version check, error statuses, connection loss and stopping are
// ProxyBase's (see there for threading): a call runs on the proxy actor,
// which takes further calls while one waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "MetaStore/Interface/SnapshotManager.h"
#include "MetaStore/Interface/SnapshotRecords.h"
#include "Service/ServiceBase/ProxyBase.h"

/// Failures reach the caller as ProxyBase raises them (TransportException
/// when not connected or the connection drops, TimeoutException after the
/// deadline, the service's error answer), or as the decoding errors of
/// SnapshotMessages::ToSnapshotList. CreateScheduledSnapshot and
/// GetSnapshotStats are not served: NotImplementedException, nothing sent.
class SnapshotProxy : public ProxyBase<SnapshotManagerBase> {
 public:
  static constexpr std::chrono::milliseconds kRequestTimeout{30000};
  static constexpr int64_t kTimeoutCheckPeriodMilliseconds = 1000;

  /// `service`: the hub's "SnapshotService"; the other two may be empty.
  SnapshotProxy(ActorRef service, ActorRef heartbeatSource, ActorRef sessionTokenSource);
  ~SnapshotProxy() override;

  /// Returns the list after the creation; the service puts the new
  /// snapshot last.
  SnapshotList CreateSnapshot(const std::string& label) override;
  SnapshotList CreateScheduledSnapshot(const std::string& label, const boost::uuids::uuid& scheduleId) override;
  SnapshotList DeleteSnapshot(uint32_t id) override;
  SnapshotList ListSnapshots() override;
  SnapshotStats GetSnapshotStats() const override;

 private:
  SnapshotList Send(std::unique_ptr<RequestMessage> request);
};

/// Makes a SnapshotProxy for the actor system's create call.
Actor* CreateSnapshotProxy(const ActorRef& service, const ActorRef& heartbeatSource,
                           const ActorRef& sessionTokenSource);
