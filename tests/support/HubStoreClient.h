// A client metadata-store actor of the tests that reaches the hub's
// "KeyStoreService" through a proxy of its own.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "Actors/ActorSystem.h"
#include "MetaStore/MetaStoreService/MetaStoreProxy.h"
#include "MetaStoreActors.h"

namespace StoreActorsTest {

/// The metadata-store actor "Client<node>" of the client node `node` over a
/// store in `directory`, reaching the hub's `service` through a proxy
/// "RemoteKeystore<node>" of its own whose heartbeats come from `session`
/// (may be empty), started; `writeOnlyRanges` are the plain ranges it writes
/// without ever fetching them; `syncParams`: its synchroniser's options.
inline ActorRef StartHubClientStore(
    ActorSystem& system, const ActorRef& service, NodeId node, const boost::filesystem::path& directory,
    const ActorRef& session = ActorRef(),
    std::function<void(KeyStoreCorruptionError, const std::string&)> corruptionHandler = {},
    std::vector<TupleRange> writeOnlyRanges = {}, ClientSynchronizerParams syncParams = {}) {
  const std::string number = std::to_string(node);
  ActorRef proxy = system.CreateActorOf(system.GetDispatcher(), "RemoteKeystore" + number, [service, session] {
    return CreateMetaStoreProxy(service, session, nullptr);
  });
  return StartClientStore(system, "Client" + number, OpenTupleLmdb(directory), node, proxy,
                          std::move(corruptionHandler), std::move(writeOnlyRanges), std::move(syncParams));
}

}  // namespace StoreActorsTest
