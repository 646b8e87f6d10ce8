// The kelsum's own store as a client builds it once initialised: from what
// its configuration manager holds (store, bucket, key pair), with full
// access and no remote cache.
#pragma once

#include <string>
#include <utility>

#include "KelsumInit/ObjectStoreBuilder.h"

namespace config_test {

inline ActorRef BuildKelsumStore(
    ActorSystem& system, const std::string& name, const ActorRef& config,
    std::string azureDevelopmentStorage = ObjectStoreBuilderParams{}.azureDevelopmentStorage) {
  ObjectStoreBuilderParams params;
  params.actorSystem = &system;
  params.actorName = name;
  params.configManager = config;
  params.azureDevelopmentStorage = std::move(azureDevelopmentStorage);
  return ObjectStoreBuilder(std::move(params))
      .BuildWithClientCredentials(ObjectStoreConcurrency{2, 2}, ObjectStoreAccess::Full, std::nullopt);
}

}  // namespace config_test
