#include "KeyStore/V3/VersionedKeyStore/KeyStoreActor.h"

#include <utility>

#include "Actors/ActorCall.h"

namespace V3 {

KeyStoreActor::KeyStoreActor(std::unique_ptr<VersionedKeyStore>&& store) : VersionedStoreActor(std::move(store)) {
  // A strategy gets its own copy of the resolver in the call message; the
  // store keeps what the copy refers to alive until the answer arrives.
  Store().SetStrategyCaller([this](const ActorRef& strategy, const ConflictResolver& resolver) {
    return AwaitCall(*this, GetCurrentPriority(), strategy, &ResolutionStrategy::ResolveConflict, resolver);
  });
}

KeyStoreActor::~KeyStoreActor() = default;

void KeyStoreActor::OnStart() { Store().Start(); }

void KeyStoreActor::OnStop() {
  Store().Stop(true);
  Actor::OnStop();
}

}  // namespace V3
