// The kelsum client's call of the server discoverer, kept apart: the
// discoverer's records declare a kelsum record of their own under the same
// name as the client interface's.
#pragma once

#include "Actors/ActorRef.h"

class ActorSystem;

namespace Internal {

/// Hands the actor "ServerInfoDiscoverer", when there is one, the question
/// "GetVersion" of the hub's metadata store behind `remoteStore`.
void SetVersionProvider(ActorSystem& system, const ActorRef& remoteStore);

}  // namespace Internal
