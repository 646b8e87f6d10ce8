#include "Client/Kelsum/Internal/DiscovererCalls.h"

#include <functional>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Common/Tuple/Tuple.h"
#include "KeyStore/Common/MetaStoreBase.h"
#include "MetaStore/Interface/SyncStore.h"
#include "MetaStore/MetaStore/StageProcInterfaces.h"
#include "Rendezvous/ServerInfoDiscoverer.h"

namespace Internal {

void SetVersionProvider(ActorSystem& system, const ActorRef& remoteStore) {
  const ActorRef discoverer = system.GetActorRef("ServerInfoDiscoverer");
  if (discoverer == nullptr) {
    return;
  }
  const std::function<Tuple()> provider = [remoteStore] {
    return CallExternal(0, remoteStore, &SyncStore::InvokeStageProc, ProcParams("GetVersion")).value;
  };
  CallExternal(0, discoverer, &ServerInfoDiscovererBase::SetRemoteVersionAccessor, provider);
}

}  // namespace Internal
