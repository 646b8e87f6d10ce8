#include "KeyStore/V3/VersionedKeyStore/VersionedKeyStore.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "VersionedTestSupport.h"

namespace {

using namespace versioned_test;
using keystore_test::NamedLogCapture;

constexpr int kInfo = 6;

VersionVector Vector(std::initializer_list<Version> versions) {
  VersionVector vector;
  for (const Version& version : versions) {
    vector.Add(version);
  }
  return vector;
}

Tuple K(const std::string& text) { return MakeTuple({TupleElement(text)}); }
Tuple V(const std::string& text) { return MakeTuple({TupleElement(text)}); }

/// A versioned store over its own consistent store over memory.
struct Side {
  explicit Side(NodeId node, uint32_t gcType = 1, std::function<void(V3::VersionedKeyStoreParams&)> tune = nullptr)
      : node(node), gcType(gcType), tune(std::move(tune)) {
    Open();
  }

  void Open() {
    V3::VersionedKeyStoreParams params;
    params.store = consistent;
    params.nodeId = node;
    params.gcType = gcType;
    params.gcKeyPattern = MakeTuple({uint8_t{2}, uint8_t{2}});
    if (tune) {
      tune(params);
    }
    store = std::make_unique<V3::VersionedKeyStore>(std::move(params));
    store->Start();
  }

  void Put(const std::string& key, const std::string& value) {
    auto batch = store->CreateWriteBatch();
    batch->Put(K(key), V(value));
    store->Commit(batch);
  }
  void Delete(const std::string& key) {
    auto batch = store->CreateWriteBatch();
    batch->Delete(K(key));
    store->Commit(batch);
  }

  /// The live user keys and values, as texts.
  std::map<std::string, std::string> Live() {
    std::map<std::string, std::string> live;
    auto iterator = store->GetIterator(KeyRangeQuery(TupleRange(), kNoSnapshotId));
    for (; iterator->IsValid(); iterator->MoveNext()) {
      live[iterator->GetKey().ToString()] = iterator->GetValue().ToString();
    }
    return live;
  }

  NodeId node;
  uint32_t gcType;
  std::function<void(V3::VersionedKeyStoreParams&)> tune;
  std::shared_ptr<MemKeyStore> mem = std::make_shared<MemKeyStore>(std::make_shared<TupleComparator>());
  std::shared_ptr<V3::ConsistentKeyStore> consistent = std::make_shared<V3::ConsistentKeyStore>(
      V3::ConsistentKeyStoreParams(0, std::shared_ptr<KeyStore>(mem), true, Node()));
  std::unique_ptr<V3::VersionedKeyStore> store;
};

/// Moves what `from` has that `to` lacks (by `to`'s knowledge `known`),
/// as the synchroniser does; returns the changes applied.
uint64_t Transfer(Side& from, Side& to, VersionVector& known) {
  VersionVector end;
  VersionVector gcTime;
  auto updates = from.store->FetchUpdates(known, end, 0, gcTime, V3::FetchUpdatesOptions());
  return to.store->ApplyUpdates(*updates, known, end);
}

TEST(VersionedKeyStoreTest, FreshStoreStartsWithAnEmptySyncTime) {
  NamedLogCapture log("VersionedKeyStore");
  Side side(5);
  EXPECT_EQ(log.Count(kInfo, "Starting up with sync time: {}, fetchTimeThreshold=0ms."), 1);
  EXPECT_TRUE(side.store->GetSyncTime().IsEmpty());
  EXPECT_TRUE(side.consistent->Exists(V3::MakeMetaKey(V3::MetaRecord::SyncTime).GetRange()));
}

TEST(VersionedKeyStoreTest, CommitsTakeTheNextVersionOfTheOwnNode) {
  Side side(5);
  side.Put("a", "1");
  side.store->Commit(side.store->CreateWriteBatch());  // empty, still numbered
  side.Put("b", "2");
  EXPECT_EQ(side.store->GetSyncTime().Entries(), Vector({Version(5, 3)}).Entries());
  EXPECT_EQ(side.store->GetKeyVersion(K("a")), Version(5, 1));
  EXPECT_EQ(side.store->GetKeyVersion(K("b")), Version(5, 3));
  side.Delete("a");
  EXPECT_TRUE(side.store->GetKeyVersion(K("a")).IsNil());
  EXPECT_EQ(side.Live(), (std::map<std::string, std::string>{{K("b").ToString(), V("2").ToString()}}));
  EXPECT_EQ(side.store->GetVersionedKeyStoreStats().commits, 4u);
  EXPECT_TRUE(side.consistent->GetChecksum() == side.consistent->CalculateActualChecksum());
}

TEST(VersionedKeyStoreTest, ConcurrentEditsAgreeAfterOneRound) {
  Side hub(0, 0);
  Side client(5, 1);
  VersionVector hubKnowsOfClient;
  VersionVector clientKnowsOfHub;
  client.Put("k", "base");
  Transfer(client, hub, hubKnowsOfClient);
  Transfer(hub, client, clientKnowsOfHub);
  ASSERT_EQ(hub.Live(), client.Live());

  client.Put("k", "client");
  hub.Put("k", "hub");
  client.Put("other", "x");
  hub.Delete("other-hub");
  // One round: the hub's changes to the client, then the client's to the hub.
  Transfer(hub, client, clientKnowsOfHub);
  Transfer(client, hub, hubKnowsOfClient);
  EXPECT_EQ(hub.Live(), client.Live());
  EXPECT_EQ(hub.Live().at(K("k").ToString()), V("client").ToString()) << "the greater node id wins by default";
}

}  // namespace
