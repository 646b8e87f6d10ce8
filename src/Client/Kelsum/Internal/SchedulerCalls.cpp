/*
 * Turns plain function calls into blocking messages to the object-store scheduler actor and copies
 * the answers into types that need none of the scheduler's headers. One function builds the actor
 * instead of calling it.
 */
#include "Client/Kelsum/Internal/SchedulerCalls.h"

#include <utility>

#include "Actors/ActorCall.h"
#include "ObjectStore/Interface/ObjectStore.h"
#include "ObjectStore/ObjectStoreScheduler/ObjectStoreScheduler.h"

namespace Internal {

SchedulerState AskScheduler(const ActorRef& scheduler) {
  // All three fields come from one answer, so they describe the same moment.
  const ObjectStoreInfo info = CallExternal(0, scheduler, &ObjectStoreSchedulerBase::GetInfo);
  return SchedulerState{info.accessible, info.getLatencyLevel, info.putLatencyLevel};
}

std::optional<std::string> SchedulerEndpoint(const ActorRef& scheduler) {
  const ObjectStoreConfig::ConnectionParams params =
      CallExternal(0, scheduler, &ObjectStoreConfig::GetConnectionParams);
  // The first match wins. An "endpoint" with an empty value is still returned as a value; only a
  // missing name gives nullopt.
  for (const auto& [name, value] : params) {
    if (name == "endpoint") {
      return value;
    }
  }
  return std::nullopt;
}

void DisconnectScheduler(const ActorRef& scheduler) {
  CallExternal(0, scheduler, &ObjectStoreSchedulerBase::Disconnect);
}

void AddConnectionHandler(const ActorRef& scheduler, const std::shared_ptr<EventHandlerBase<bool>>& handler) {
  CallExternal(0, scheduler, &StoreSchedulerEventSource::AddConnectionHandler, handler);
}

void RemoveConnectionHandler(const ActorRef& scheduler, const std::shared_ptr<EventHandlerBase<bool>>& handler) {
  CallExternal(0, scheduler, &StoreSchedulerEventSource::RemoveConnectionHandler, handler);
}

Actor* MakeScheduler(const std::string& bucket, const std::string& prefix, const ActorRef& downstream,
                     const ActorRef& configManager, std::unique_ptr<ProxyResolverBase> proxyResolver,
                     const std::string& provider, uint64_t pingPeriodMs, uint32_t blockSize) {
  // The caller owns the returned raw pointer. The resolver is moved in, so the caller's unique_ptr
  // is empty afterwards.
  return new ObjectStoreScheduler(bucket, prefix, downstream, configManager, std::move(proxyResolver),
                                  CreateErrorRetryPolicy(provider), pingPeriodMs, true, blockSize);
}

}  // namespace Internal
