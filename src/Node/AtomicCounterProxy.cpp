#include "Node/AtomicCounterProxy.h"

#include "AtomicCounter.pb.h"

AtomicCounterProxy::AtomicCounterProxy(const ActorRef& service, const ActorRef& heartbeatSource,
                                       const ActorRef& sessionTokenSource)
    : ProxyBase(service, heartbeatSource, sessionTokenSource, kTimeoutCheckPeriodMilliseconds) {}

int64_t AtomicCounterProxy::Exchange(const std::string& name, int64_t value) {
  return Call(CounterRequestMsg::EXCHANGE_COUNTER, name, value);
}

int64_t AtomicCounterProxy::Increment(const std::string& name, int64_t amount) {
  return Call(CounterRequestMsg::INCREMENT_COUNTER, name, amount);
}

int64_t AtomicCounterProxy::ClampToMin(const std::string& /*name*/, int64_t /*minimum*/) {
  throw NotImplementedException("ClampToMin is not implemented for AtomicCounterProxy");
}

void AtomicCounterProxy::SetNodeIdReservedCount(int64_t /*count*/) {
  throw NotImplementedException("SetNodeIdReservedCount is not supported for AtomicCounterProxy");
}

int64_t AtomicCounterProxy::Call(int type, const std::string& name, int64_t value) {
  std::unique_ptr<RequestMessage> request = CreateRequest();
  CounterRequestMsg* body = request->Envelope().MutableExtension(counter_request);
  body->set_type(static_cast<CounterRequestMsg::RequestType>(type));
  body->set_name(name);
  body->set_value(value);
  const Response response = SendAndAwait(std::move(request), kCallTimeout);
  return response->Envelope().GetExtension(counter_response).value();
}
