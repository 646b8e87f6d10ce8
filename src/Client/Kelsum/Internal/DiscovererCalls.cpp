/*
 * Looks up the server discoverer by actor name and gives it a callback that fetches the remote
 * store's version on demand. The key stack version decides which stored-procedure interface the
 * callback uses.
 */
#include "Client/Kelsum/Internal/DiscovererCalls.h"

#include <functional>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Common/Tuple/Tuple.h"
#include "KeyStore/Common/MetaStoreBase.h"
#include "KeyStore/V3/KeyStoreService/KeyStoreProxy.h"
#include "MetaStore/Interface/SyncStore.h"
#include "MetaStore/MetaStore/StageProcInterfaces.h"
#include "Rendezvous/ServerInfoDiscoverer.h"

namespace Internal {

void SetVersionProvider(ActorSystem& system, const ActorRef& remoteStore, KeyStackVersion keyStack) {
  const ActorRef discoverer = system.GetActorRef("ServerInfoDiscoverer");
  if (discoverer == nullptr) {
    return;
  }
  // Captures copies, because the callback can run after this function has returned.
  const std::function<Tuple()> provider = [remoteStore, keyStack] {
    // The proxy of key stack 1 serves no stage procedures.
    if (keyStack <= KeyStackV1) {
      // Taken for KeyStackV1 and below; the two interfaces keep the returned tuple in different
      // members, `result` here and `value` below.
      return CallExternal(0, remoteStore, &V3::StoredProcBase::InvokeProc,
                          V3::StoredProcBase::ProcParams{"GetVersion"})
          .result;
    }
    return CallExternal(0, remoteStore, &SyncStore::InvokeStageProc, ProcParams("GetVersion")).value;
  };
  CallExternal(0, discoverer, &ServerInfoDiscovererBase::SetRemoteVersionAccessor, provider);
}

}  // namespace Internal
