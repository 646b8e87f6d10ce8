#pragma once

#include <string>
#include <vector>

#include "Actors/Fwd.h"

namespace Poco {
class URI;
}

/// Serves the actor addresses of one URI scheme ("actor.tcp", "actor.direct"
/// ...): turns an address into a reference and carries messages to the actor
/// behind it. Registered with the actor system by scheme.
class Transport {
 public:
  virtual ~Transport();

  /// Begins serving; called when the transport is registered.
  virtual void Start() = 0;
  /// Stops serving; called when it is deregistered and when the system stops.
  virtual void Stop() = 0;
  /// The scheme this transport serves; the registry key.
  virtual std::string GetScheme() const = 0;
  /// A reference for the address; it keeps its own copy of the URI.
  virtual ActorRef CreateActorRef(const Poco::URI& uri) = 0;
  /// The addresses at which this transport accepts messages from other
  /// processes; empty when it accepts none.
  virtual std::vector<std::string> GetLocalAddresses() const = 0;
};
