// The hub-side metadata-store actor made by the factory over the server
// chain, run on a real actor system over an LMDB file: the actor serves the
// chain's stages (the version stamps, the snapshots), passive or not.
#include "MetaStore/MetaStoreBuilder/MetaStoreActorFactory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "Common/Tuple/Tuple.h"
#include "Common/Tuple/TupleComparator.h"
#include "Common/Tuple/TupleElement.h"
#include "Common/Utils/Settings.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "MetaStore/MetaStore/MetaStoreRecords.h"
#include "TempDir.h"
#include "TestDeadline.h"

namespace {

// Each test adjusts params_ first if it needs to, then calls Start(), which has the factory build
// the store actor and puts it into system_. From there the test reaches the store only through
// CallExternal on the actor reference, naming the interface method to run. Write() and Read() wrap
// the calls for a commit and a range scan, so the version, snapshot and passive checks all go
// through the actor.
constexpr NodeId kHub = 0;

Tuple Plain(const std::string& text) {
  Tuple tuple;
  tuple.Append(TupleElement(text));
  return tuple;
}

class MetaStoreActorFactoryTest : public ::testing::Test {
 protected:
  MetaStoreActorFactoryTest()
      : system_(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(2)) {
    lmdb_ = std::make_shared<LMDBStore>(std::make_shared<TupleComparator>(), LMDBStore::kDefaultEnvironmentFlags,
                                        nullptr);
    lmdb_->Open(dir_.Path() / "meta", PersistentKeyStore::ResourcePolicy::Keep);
    params_.keyStore = lmdb_;
    params_.nodeId = kHub;
    params_.settings = std::make_shared<BasicSettings>();
  }
  // The system stops in the destructor body, before members go in reverse order: system_ first,
  // dir_ last, so the directory outlives the LMDB store opened in it.
  ~MetaStoreActorFactoryTest() override { system_.Stop(test_support::kDeadline); }

  // release() passes ownership to the actor system. The lambda captures a local by reference, so
  // it has to run before Start() returns, and only once: a second release() would yield null.
  ActorRef Start() {
    std::unique_ptr<MetaStoreActor> actor = CreateMetaStoreActorFromServerBuilder(params_);
    return system_.CreateActorOf(system_.GetDispatcher(), "MetaStore", [&actor] { return actor.release(); });
  }

  // Scans the one-element string keys from "a" to "z". The actor makes the iterator, but the loop
  // walks it on the test's thread. kNoSnapshotId reads live data.
  std::vector<std::string> Read(const ActorRef& actor, uint32_t snapshotId) {
    const Tuple begin = Plain("a"), end = Plain("z");
    auto iterator = CallExternal(0, actor, &TupleKeyStore::GetIterator,
                                 KeyRangeQuery(TupleRange(begin.GetRange(), end.GetRange()), snapshotId));
    std::vector<std::string> entries;
    for (; iterator->IsValid(); iterator->MoveNext()) {
      entries.push_back(iterator->GetKey().Get(0).TextAsString() + "=" + iterator->GetValue().Get(0).TextAsString());
    }
    return entries;
  }

  void Write(const ActorRef& actor, const std::string& key, const std::string& value) {
    auto batch = CallExternal(0, actor, &TupleKeyStore::CreateWriteBatch);
    batch->Put(Plain(key), Plain(value));
    CallExternal(0, actor, &TupleKeyStore::Commit, batch);
  }

  TempDir dir_;
  std::shared_ptr<LMDBStore> lmdb_;
  MetaStoreParams params_;
  ActorSystem system_;
};

TEST_F(MetaStoreActorFactoryTest, TheActorServesTheServerChain) {
  ActorRef actor = Start();
  Write(actor, "a", "1");
  // The server version stage stamps with the hub's node.
  const Version stamped = CallExternal(0, actor, &MetaStoreModTime::GetModTime);
  EXPECT_EQ(stamped.GetNodeId(), kHub);
  EXPECT_GT(stamped.GetCounter(), 0u);

  // Snapshots come from the chain's snapshot stage.
  const SnapshotList created = CallExternal(0, actor, &SnapshotManagerBase::CreateSnapshot, std::string("s"));
  ASSERT_EQ(created.size(), 1u);
  // Overwriting after the snapshot separates the two views: the live read gives "a=2", the
  // snapshot still "a=1".
  Write(actor, "a", "2");
  EXPECT_EQ(Read(actor, kNoSnapshotId), std::vector<std::string>{"a=2"});
  EXPECT_EQ(Read(actor, created[0].id), std::vector<std::string>{"a=1"});
  EXPECT_EQ(CallExternal(0, actor, &SnapshotManagerBase::ListSnapshots).size(), 1u);
}

TEST_F(MetaStoreActorFactoryTest, APassiveChainStillStartsAndServesReads) {
  // Has to be set before Start(), which reads params_ when it calls the factory.
  params_.stageFlag = true;
  ActorRef actor = Start();
  CallExternal(0, actor, &MetaStorePing::Ping);
  EXPECT_TRUE(Read(actor, kNoSnapshotId).empty());
}

}  // namespace
