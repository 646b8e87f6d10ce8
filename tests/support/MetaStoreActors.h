// The metadata-store actors of the tests, as the builders make them over
// LMDB files of tuples: the hub's store chain, and clients that synchronise
// with it directly (HubStoreClient.h: through the hub's service), their
// stores flushed only when asked.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "Actors/ActorSystem.h"
#include "Common/BasicTypes/Version.h"
#include "Common/Tuple/TupleComparator.h"
#include "Common/Utils/Settings.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "MetaStore/MetaStoreBuilder/ClientMetaStoreActorFactory.h"
#include "MetaStore/MetaStoreBuilder/MetaStoreActorFactory.h"

namespace StoreActorsTest {

/// An LMDB store of tuples in `directory`, opened.
inline std::shared_ptr<LMDBStore> OpenTupleLmdb(const boost::filesystem::path& directory) {
  auto lmdb =
      std::make_shared<LMDBStore>(std::make_shared<TupleComparator>(), LMDBStore::kDefaultEnvironmentFlags, nullptr);
  lmdb->Open(directory, PersistentKeyStore::ResourcePolicy::Keep);
  return lmdb;
}

/// The hub's metadata-store actor `name` over `keyStore`, started.
inline ActorRef StartHubStore(ActorSystem& system, std::shared_ptr<KeyStore> keyStore,
                              const std::string& name = "Hub") {
  MetaStoreParams params;
  params.keyStore = std::move(keyStore);
  params.nodeId = 0;
  params.settings = std::make_shared<BasicSettings>();
  std::unique_ptr<MetaStoreActor> hub = CreateMetaStoreActorFromServerBuilder(params);
  return system.CreateActorOf(system.GetDispatcher(), name, [&hub] { return hub.release(); });
}

/// The metadata-store actor `name` of the client node `node` over
/// `keyStore`, synchronising with `hub`, started.
/// `corruptionHandler` (may be empty) hears of corruption the store finds;
/// `writeOnlyRanges` are the plain ranges it writes without fetching them;
/// `syncParams`: the synchroniser's options.
inline ActorRef StartClientStore(
    ActorSystem& system, const std::string& name, std::shared_ptr<KeyStore> keyStore, NodeId node,
    const ActorRef& hub, std::function<void(KeyStoreCorruptionError, const std::string&)> corruptionHandler = {},
    std::vector<TupleRange> writeOnlyRanges = {}, ClientSynchronizerParams syncParams = {}) {
  auto settings = std::make_shared<BasicSettings>();
  settings->Set("keyStore.PeriodicFlushInterval", 0);
  MetaStoreParams params;
  params.keyStore = std::move(keyStore);
  params.nodeId = node;
  params.settings = settings;
  params.hashParams.emptyMetadata = true;
  params.hashParams.corruptionHandler = std::move(corruptionHandler);
  params.writeOnlyRanges = std::move(writeOnlyRanges);
  params.clientSyncParams = std::move(syncParams);
  std::unique_ptr<ClientMetaStoreActor> actor = CreateClientMetaStoreActor(params, hub);
  return system.CreateActorOf(system.GetDispatcher(), name, [&actor] { return actor.release(); });
}

}  // namespace StoreActorsTest
