// A client's key stack against the hub for tests: its own local versioned
// key store (LMDB, its own node id), the proxy "RemoteKeystore" of the hub's
// "KeyStoreService" and the synchroniser, in the client's actor system. For
// tests and benchmarks; calls block the calling thread (never an actor).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Common/Tuple/TupleComparator.h"
#include "HubClient.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "KeyStore/V3/ConsistentKeyStore/ConsistentKeyStore.h"
#include "KeyStore/V3/KeyStoreService/KeyStoreProxy.h"
#include "KeyStore/V3/KeyStoreSynchronizer/KeyStoreSynchronizer.h"
#include "KeyStore/V3/VersionedKeyStore/KeyStoreActor.h"
#include "KeyStore/V3/VersionedKeyStore/VersionedKeyStore.h"
#include "TestHub.h"

namespace TestHub {

/// A key of key space `space`: (space, name).
inline Tuple SpaceKey(uint8_t space, const std::string& name) {
  Tuple key;
  key.Append(TupleElement(space)).Append(TupleElement(name));
  return key;
}

inline Tuple TextValue(const std::string& text) {
  Tuple value;
  value.Append(TupleElement(text));
  return value;
}

class KeyStoreClient {
 public:
  /// Makes the actor the synchroniser sends its hub calls to, in the
  /// client's actor system, from the proxy of the hub's key-store service.
  using RemoteOfSynchronizer = std::function<ActorRef(ActorSystem& system, const ActorRef& proxy)>;

  /// The store lives in `directory` (kept when it exists). The synchroniser
  /// gets the priority key spaces 1, 6 and 7, and talks to the proxy unless
  /// `remoteOfSynchronizer` puts an actor of its own in between.
  KeyStoreClient(const Hub& hub, const std::string& kelsumId, NodeId node, const boost::filesystem::path& directory,
                 const RemoteOfSynchronizer& remoteOfSynchronizer = {})
      : network_(hub.CaPem(), kelsumId, hub.Port()) {
    boost::filesystem::create_directories(directory);
    auto lmdb = std::make_shared<LMDBStore>(std::make_shared<TupleComparator>(), LMDBStore::kDefaultEnvironmentFlags,
                                            nullptr);
    lmdb->Open(directory, PersistentKeyStore::ResourcePolicy::Keep);
    auto consistent = std::make_shared<V3::ConsistentKeyStore>(
        V3::ConsistentKeyStoreParams(0, std::shared_ptr<KeyStore>(lmdb), true, NodeInfo()));
    ActorSystem& system = network_.System();
    local_ = system.CreateActorOf(system.GetDispatcher(), "GlobalKeystore", [consistent, node] {
      V3::VersionedKeyStoreParams params;
      params.store = consistent;
      params.nodeId = node;
      params.gcType = static_cast<uint32_t>(V3::GcType::Client);
      // The data GC markers' prefix, as on the hub. Without one every user
      // key would count as a marker, and the collector would drop values
      // once a fetch and the persisted sync time cover them.
      params.gcKeyPattern.Append(TupleElement(uint8_t{2})).Append(TupleElement(uint8_t{2}));
      return new V3::KeyStoreActor(std::make_unique<V3::VersionedKeyStore>(std::move(params)));
    });
    ActorRef service = network_.Service("KeyStoreService");
    remote_ = system.CreateActorOf(system.GetDispatcher(), "RemoteKeystore",
                                   [service] { return V3::CreateKeyStoreProxy(service, nullptr, nullptr); });
    ActorRef local = local_;
    ActorRef remote = remoteOfSynchronizer ? remoteOfSynchronizer(system, remote_) : remote_;
    sync_ = system.CreateActorOf(system.GetDispatcher(), "KeyStoreSynchronizer", [local, remote, node] {
      V3::KeyStoreSynchronizerParams params;
      params.localStore = local;
      params.remoteStore = remote;
      params.ownNode = node;
      params.prioritySpaces = {1, 6, 7};
      return new V3::KeyStoreSynchronizer(std::move(params));
    });
  }

  /// One transaction of puts.
  void Put(const std::vector<std::pair<Tuple, std::string>>& pairs) {
    auto batch = CallExternal(0, local_, &TupleKeyStore::CreateWriteBatch);
    for (const auto& [key, value] : pairs) {
      batch->Put(key, TextValue(value));
    }
    CallExternal(0, local_, &TupleKeyStore::Commit, batch);
  }
  void Put(const Tuple& key, const std::string& value) { Put({{key, value}}); }
  /// One transaction of puts of whole values, as another client stored them.
  void PutValues(const std::vector<std::pair<Tuple, Tuple>>& records) {
    auto batch = CallExternal(0, local_, &TupleKeyStore::CreateWriteBatch);
    for (const auto& [key, value] : records) {
      batch->Put(key, value);
    }
    CallExternal(0, local_, &TupleKeyStore::Commit, batch);
  }
  void Delete(const Tuple& key) {
    auto batch = CallExternal(0, local_, &TupleKeyStore::CreateWriteBatch);
    batch->Delete(key);
    CallExternal(0, local_, &TupleKeyStore::Commit, batch);
  }
  /// The live keys and values as texts.
  std::map<std::string, std::string> Live() {
    std::map<std::string, std::string> live;
    auto iterator = CallExternal(0, local_, &TupleKeyStore::GetIterator, KeyRangeQuery(TupleRange(), kNoSnapshotId));
    for (; iterator->IsValid(); iterator->MoveNext()) {
      live[iterator->GetKey().ToString()] = iterator->GetValue().ToString();
    }
    return live;
  }
  VersionVector LocalSyncTime() { return CallExternal(0, local_, &V3::KeyStoreUpdater::GetSyncTime); }

  void Sync() { CallExternal(0, sync_, &SynchronizerControl::Synchronize); }
  void SyncPrioritySpaces() { CallExternal(0, sync_, &V3::Synchronizer::SynchronizePrioritySpaces); }
  SynchronizerControl::SyncStatus Status() { return CallExternal(0, sync_, &SynchronizerControl::GetSyncStatus); }
  V3::SynchronizerPerformanceParams Counters() {
    return CallExternal(0, sync_, &V3::SynchronizerPerformance::GetPerformanceParams);
  }

  const ActorRef& Local() const { return local_; }
  const ActorRef& Remote() const { return remote_; }
  const ActorRef& Synchronizer() const { return sync_; }
  HubClient& Network() { return network_; }

 private:
  HubClient network_;
  ActorRef local_;
  ActorRef remote_;
  ActorRef sync_;
};

}  // namespace TestHub
