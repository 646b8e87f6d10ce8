/*
 * Builds the linked client store, then gives it to a new actor together with the settings, the
 * remote store's reference and the function that the actor uses to get its synchronisation
 * scheduler.
 */
#include "MetaStore/MetaStoreBuilder/ClientMetaStoreActorFactory.h"

#include <utility>

#include "MetaStore/MetaStoreBuilder/ClientMetaStoreBuilder.h"
#include "MetaStore/MetaStoreSynchronizer/SynchronizationScheduler.h"

std::unique_ptr<ClientMetaStoreActor> CreateClientMetaStoreActor(const MetaStoreParams& params,
                                                                 ActorRef remoteStore) {
  std::unique_ptr<MetaStoreInterfaces> store = CreateClientMetaStore(params);
  return std::make_unique<ClientMetaStoreActor>(std::move(store), params.settings, std::move(remoteStore),
                                                &CreateSynchronizationScheduler);
}
