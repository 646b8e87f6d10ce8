// The kelsum client's call of the server discoverer, kept apart: the
// discoverer's records declare a kelsum record of their own under the same
// name as the client interface's.
#pragma once

#include "Actors/ActorRef.h"
#include "Common/Kelsum/KelsumVersion.h"

class ActorSystem;

namespace Internal {

/// Hands the actor "ServerInfoDiscoverer", when there is one, the question
/// "GetVersion" of the hub's metadata store behind `remoteStore`, asked in
/// the procedure call of `keyStack`: that of the key stack 1 key store for
/// version 1 and below, the metadata store's for every later one.
void SetVersionProvider(ActorSystem& system, const ActorRef& remoteStore, KeyStackVersion keyStack);

}  // namespace Internal
