#include "KeyStore/V3/VersionedKeyStore/KeyStoreActor.h"

#include <utility>

namespace V3 {

KeyStoreActor::KeyStoreActor(std::unique_ptr<VersionedKeyStore>&& store) : VersionedStoreActor(std::move(store)) {}

KeyStoreActor::~KeyStoreActor() = default;

void KeyStoreActor::OnStart() { Store().Start(); }

void KeyStoreActor::OnStop() {
  AwaitBackups();
  Store().Stop(true);
  Actor::OnStop();
}

}  // namespace V3
