/*
 * Builds the linked hub store and passes it to a new actor along with the settings and stage flag.
 */
#include "MetaStore/MetaStoreBuilder/MetaStoreActorFactory.h"

#include <utility>

#include "MetaStore/MetaStoreBuilder/MetaStoreBuilder.h"

std::unique_ptr<MetaStoreActor> CreateMetaStoreActorFromServerBuilder(const MetaStoreParams& params) {
  std::unique_ptr<MetaStoreInterfaces> store = CreateServerMetaStore(params);
  return std::make_unique<MetaStoreActor>(std::move(store), params.settings, params.stageFlag);
}
