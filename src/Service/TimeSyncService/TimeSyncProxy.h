// The client's actor for the hub's time-sync service "TimeSyncService".
#pragma once

#include <cstdint>

#include "Common/BasicTypes/Version.h"
#include "Service/ServiceBase/ProxyBase.h"
#include "Service/TimeSyncService/TimeSyncBase.h"

/// One GetHubTimeInfo call is one request: it carries the node id and the
/// client's wall clock, and measures the round trip on the steady clock.
/// Everything else (ids, deadlines, connection loss, tokens, stopping) is
/// the ProxyBase's; see there for the threading.
class TimeSyncProxy : public ProxyBase<TimeSyncBase> {
 public:
  static constexpr std::chrono::milliseconds kCallTimeout{30000};
  static constexpr int64_t kTimeoutCheckPeriodMilliseconds = 1000;

  /// `service`: the hub's "TimeSyncService"; `heartbeatSource` and
  /// `sessionTokenSource` may be empty; `nodeId`: this client node's index.
  TimeSyncProxy(const ActorRef& service, const ActorRef& heartbeatSource, const ActorRef& sessionTokenSource,
                NodeId nodeId);

  /// The hub's clock and the round trip. An answer without the time-sync
  /// extension reads as hubTime 0. Failures: those of ProxyBase.
  HubTimeInfo GetHubTimeInfo() override;

 private:
  const NodeId nodeId_;
};

/// Makes a TimeSyncProxy for the actor system's create call.
Actor* CreateTimeSyncProxy(const ActorRef& service, const ActorRef& heartbeatSource,
                           const ActorRef& sessionTokenSource, NodeId nodeId);
