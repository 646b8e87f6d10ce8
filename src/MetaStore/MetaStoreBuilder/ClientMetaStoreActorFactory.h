// The client's metadata-store actor over a store with the client's chain.
// The caller hands the new actor to the actor system, which starts it (the
// start opens the store).
#pragma once

#include <memory>

#include "Actors/ActorRef.h"
#include "MetaStore/MetaStore/ClientMetaStoreActor.h"
#include "MetaStore/MetaStore/MetaStoreParams.h"

/// CreateClientMetaStore's store under a ClientMetaStoreActor with the
/// parameters' settings, `remoteStore` (may be empty: "RemoteKeystore" is
/// looked up at start) and background synchronisation by
/// CreateSynchronizationScheduler. Nothing is leaked when the build or the
/// actor's construction throws; the exception passes on.
std::unique_ptr<ClientMetaStoreActor> CreateClientMetaStoreActor(const MetaStoreParams& params,
                                                                 ActorRef remoteStore = ActorRef());
