#include "Node/EpochProxy.h"

#include "Epoch.pb.h"

EpochProxy::EpochProxy(const ActorRef& service, const ActorRef& heartbeatSource, const ActorRef& sessionTokenSource,
                       FailureHandler failureHandler)
    : ProxyBase(service, heartbeatSource, sessionTokenSource, kTimeoutCheckPeriodMilliseconds),
      failureHandler_(std::move(failureHandler)) {}

uint64_t EpochProxy::ConnectEpoch(NodeId nodeId, uint64_t startEpoch) {
  std::unique_ptr<RequestMessage> request = CreateRequest();
  EpochRequestMsg* body = request->Envelope().MutableExtension(epoch_request);
  body->set_type(EpochRequestMsg::CONNECT_EPOCH);
  body->set_nodeid(nodeId);
  body->set_epoch(startEpoch);
  const Response response = SendAndAwait(std::move(request), kCallTimeout);
  const EpochResponseMsg& answer = response->Envelope().GetExtension(epoch_response);
  if (answer.status() != EpochResponseMsg::OK) {
    HandleEpochResponseException(nodeId, answer.status());
  }
  if (!answer.has_connection()) {
    ORVIK_THROW(InternalErrorException());
  }
  return answer.connection();
}

uint64_t EpochProxy::ReportEpoch(NodeId nodeId, uint64_t newEpoch, uint64_t connection) {
  std::unique_ptr<RequestMessage> request = CreateRequest();
  EpochRequestMsg* body = request->Envelope().MutableExtension(epoch_request);
  body->set_type(EpochRequestMsg::REPORT_EPOCH);
  body->set_nodeid(nodeId);
  body->set_epoch(newEpoch);
  body->set_connection(connection);
  const Response response = SendAndAwait(std::move(request), kCallTimeout);
  const EpochResponseMsg& answer = response->Envelope().GetExtension(epoch_response);
  if (answer.status() != EpochResponseMsg::OK) {
    HandleEpochResponseException(nodeId, answer.status());
  }
  if (!answer.has_previousepoch()) {
    ORVIK_THROW(InternalErrorException());
  }
  return answer.previousepoch();
}

void EpochProxy::SetEpochFailureHandler(FailureHandler handler) { failureHandler_ = std::move(handler); }

void EpochProxy::HandleEpochResponseException(NodeId nodeId, int status) const {
  // The client's handler records the failure and raises its own exception.
  failureHandler_("Epoch failure.");
  ORVIK_THROW(ReportEpochExtendedException(nodeId, static_cast<uint64_t>(status), ""));
}
