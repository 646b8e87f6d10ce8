// The metadata-store actors that own a store built by one of the chain
// builders. The caller hands the new actor to the actor system, which
// starts it (the start opens the store).
#pragma once

#include <memory>

#include "MetaStore/MetaStore/MetaStoreActor.h"
#include "MetaStore/MetaStore/MetaStoreParams.h"

/// The hub's chain (CreateServerMetaStore) under a metadata-store actor that
/// shares the parameters' settings. The parameters' stage flag, which makes
/// the chain's version and synchroniser stages passive, also makes the
/// actor's reads run inside read transactions. Nothing is leaked when the
/// build or the actor's construction throws; the exception passes on.
std::unique_ptr<MetaStoreActor> CreateMetaStoreActorFromServerBuilder(const MetaStoreParams& params);
