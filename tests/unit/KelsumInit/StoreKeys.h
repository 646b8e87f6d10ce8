// The keys a store lists in a bucket, through the store's actor as its
// callers reach it.
#pragma once

#include <string>
#include <vector>

#include "Actors/ActorCall.h"
#include "ObjectStore/Interface/ObjectStore.h"

namespace config_test {

inline std::vector<std::string> StoreKeys(const ActorRef& store, const std::string& bucket) {
  std::vector<std::string> keys;
  for (const ObjectInfo& info : CallExternal(0, store, &ObjectStore::ListObjects, bucket, std::string(),
                                             static_cast<ListObjectsContext*>(nullptr))) {
    keys.push_back(info.key);
  }
  return keys;
}

}  // namespace config_test
