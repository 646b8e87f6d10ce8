// The object-store face of the layout operations over an object-store
// actor, for code that runs them inside a resumable actor's call.
#pragma once

#include <string>
#include <utility>

#include "Actors/CallAsync.h"
#include "BlockStore/LogStore/LayoutManagerContext.h"
#include "ObjectStore/Interface/ObjectStore.h"

/// Each call awaited in the current actor's turn, so the actor keeps
/// serving while the store answers.
class AwaitingObjectStore final : public ObjectStoreAccessor {
 public:
  explicit AwaitingObjectStore(ActorRef store) : store_(std::move(store)) {}
  MemRange GetObject(const std::string& bucket, const std::string& key, BasicMutableBuffer* destination,
                     uint64_t offset, GetObjectOptions options) override {
    return AwaitCallInCurrentActor(store_, &ObjectStore::GetObject, bucket, key, destination, offset, options);
  }
  void PutObject(const std::string& bucket, const std::string& key, MemRange bytes,
                 ObjectStoreRetryStrategy strategy) override {
    AwaitCallInCurrentActor(store_, &ObjectStore::PutObject, bucket, key, bytes, strategy);
  }

 private:
  ActorRef store_;
};
