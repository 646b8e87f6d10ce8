#include "Service/TimeSyncService/TimeSyncProxy.h"

#include "Common/Time/Utils/TimeUtils.h"
#include "TimeSync.pb.h"

TimeSyncProxy::TimeSyncProxy(const ActorRef& service, const ActorRef& heartbeatSource,
                             const ActorRef& sessionTokenSource, NodeId nodeId)
    : ProxyBase(service, heartbeatSource, sessionTokenSource, kTimeoutCheckPeriodMilliseconds), nodeId_(nodeId) {}

HubTimeInfo TimeSyncProxy::GetHubTimeInfo() {
  std::unique_ptr<RequestMessage> request = CreateRequest();
  TimeSyncRequestMsg* body = request->Envelope().MutableExtension(time_sync_request);
  body->set_clienttime(static_cast<int64_t>(GetSystemTimeUs()));
  body->set_nodeid(nodeId_);
  // The round trip covers the wait for the send as well: everything between
  // handing the request over and this call resuming with the answer.
  const auto sent = std::chrono::steady_clock::now();
  const std::unique_ptr<ResponseMessage> response = SendAndAwait(std::move(request), kCallTimeout);
  const auto answered = std::chrono::steady_clock::now();
  HubTimeInfo info;
  info.hubTime = response->Envelope().GetExtension(time_sync_response).hubtime();
  info.roundTripTime = std::chrono::duration_cast<std::chrono::nanoseconds>(answered - sent).count() / 1000;
  return info;
}

Actor* CreateTimeSyncProxy(const ActorRef& service, const ActorRef& heartbeatSource,
                           const ActorRef& sessionTokenSource, NodeId nodeId) {
  return new TimeSyncProxy(service, heartbeatSource, sessionTokenSource, nodeId);
}
