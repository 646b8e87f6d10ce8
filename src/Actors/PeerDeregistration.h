// The deregistrations an actor awaits in its stop, from peers that may have
// stopped before it.
#pragma once

#include "Common/Exceptions.h"
#include "Common/Logging/Logger.h"

/// Runs one deregistration awaited in a stop. A peer that has stopped
/// answers with ActorStoppedException; its registrations went with it, so
/// the stop goes on. Failing the stop instead would leave the actor stopping
/// for good, and whoever waits for it waiting until the process ends. Any
/// other failure reaches the caller.
template <typename Deregistration>
void DeregisterFromPeer(const Logger& logger, const char* peer, const Deregistration& deregistration) {
  try {
    deregistration();
  } catch (const ActorStoppedException&) {
    ORVIK_LOG_INFO(logger, "The " << peer << " has stopped: nothing to deregister from it");
  }
}
