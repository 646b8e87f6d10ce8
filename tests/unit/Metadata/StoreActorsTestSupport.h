// The metadata-store actors of the metadata tests, as the builders make them
// over LMDB files of tuples: the hub's store chain, and clients that
// synchronise with it directly (no session), their stores flushed only when
// asked.
#pragma once

#include <memory>
#include <string>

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

/// The hub's metadata-store actor "Hub" over `keyStore`, started.
inline ActorRef StartHubStore(ActorSystem& system, std::shared_ptr<KeyStore> keyStore) {
  MetaStoreParams params;
  params.keyStore = std::move(keyStore);
  params.nodeId = 0;
  params.settings = std::make_shared<BasicSettings>();
  std::unique_ptr<MetaStoreActor> hub = CreateMetaStoreActorFromServerBuilder(params);
  return system.CreateActorOf(system.GetDispatcher(), "Hub", [&hub] { return hub.release(); });
}

/// The metadata-store actor `name` of the client node `node` over
/// `keyStore`, synchronising with `hub`, started.
inline ActorRef StartClientStore(ActorSystem& system, const std::string& name, std::shared_ptr<KeyStore> keyStore,
                                 NodeId node, const ActorRef& hub) {
  auto settings = std::make_shared<BasicSettings>();
  settings->Set("keyStore.PeriodicFlushInterval", 0);
  MetaStoreParams params;
  params.keyStore = std::move(keyStore);
  params.nodeId = node;
  params.settings = settings;
  params.hashParams.emptyMetadata = true;
  std::unique_ptr<ClientMetaStoreActor> actor = CreateClientMetaStoreActor(params, hub);
  return system.CreateActorOf(system.GetDispatcher(), name, [&actor] { return actor.release(); });
}

}  // namespace StoreActorsTest
