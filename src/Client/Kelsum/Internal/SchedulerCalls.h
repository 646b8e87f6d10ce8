// The kelsum client's calls of the object-store scheduler, kept apart: the
// scheduler's header declares a connection state of its own under the same
// name as the client interface's.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Actors/ActorRef.h"
#include "Actors/MethodCallMessage.h"

class Actor;
class ProxyResolverBase;

namespace Internal {

struct SchedulerState {
  bool accessible = false;
  uint8_t getLatency = 0;
  uint8_t putLatency = 0;
};

/// One query of the scheduler, from a thread outside the actor system.
SchedulerState AskScheduler(const ActorRef& scheduler);
/// The "endpoint" parameter of the scheduler's object store; none when the
/// store has none.
std::optional<std::string> SchedulerEndpoint(const ActorRef& scheduler);
/// The scheduler lets go of the object store; blocks until it has.
void DisconnectScheduler(const ActorRef& scheduler);
/// The handler hears of the scheduler's connection from now on: told the
/// current state at once, then each loss and each return after a loss.
/// Blocks until the scheduler has taken it.
void AddConnectionHandler(const ActorRef& scheduler, const std::shared_ptr<EventHandlerBase<bool>>& handler);
/// Takes the first handler equal to `handler` out; blocks until it has.
void RemoveConnectionHandler(const ActorRef& scheduler, const std::shared_ptr<EventHandlerBase<bool>>& handler);
/// A scheduler for the actor system's create call: congestion control on,
/// the retry policy of the lower-cased `provider`; it takes `proxyResolver`
/// (may be null) over.
Actor* MakeScheduler(const std::string& bucket, const std::string& prefix, const ActorRef& downstream,
                     const ActorRef& configManager, std::unique_ptr<ProxyResolverBase> proxyResolver,
                     const std::string& provider, uint64_t pingPeriodMs, uint32_t blockSize);

}  // namespace Internal
