// The global key store as the module's threads reach it: a real metadata
// store actor "GlobalKeystore" over LMDB, called through the proxy from the
// test's thread, outside the actor system.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Actors/ActorSystem.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "Common/Exceptions.h"
#include "Common/Tuple/Tuple.h"
#include "Common/Tuple/TupleElement.h"
#include "KeyStore/Common/KeyRangeQuery.h"
#include "KeyStore/MemKeyStore/TupleMemKeyStore.h"
#include "MetaStoreActors.h"
#include "Python/TupleKeyStoreActorProxy.h"
#include "TempDir.h"
#include "ThrownBy.h"
#include "TestDeadline.h"

namespace {

using PythonModule::TupleKeyStoreActorProxy;

Tuple Text(const std::string& text) { return MakeTuple(text); }

class TupleKeyStoreActorProxyTest : public ::testing::Test {
 protected:
  ~TupleKeyStoreActorProxyTest() override { system_.Stop(test_support::kDeadline); }

  ActorRef StartStore() {
    return StoreActorsTest::StartHubStore(system_, StoreActorsTest::OpenTupleLmdb(dir_.Path() / "meta"),
                                          "GlobalKeystore");
  }

  std::vector<std::string> Keys(TupleKeyStore& store) {
    std::vector<std::string> keys;
    const KeyRangeQuery all(TupleRange(Text("a").GetRange(), Text("z").GetRange()), kNoSnapshotId);
    for (auto it = store.GetIterator(all); it->IsValid(); it->MoveNext()) {
      keys.push_back(it->GetKey().ToString());
    }
    return keys;
  }

  TempDir dir_;
  ActorSystem system_{std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(2)};
};

TEST_F(TupleKeyStoreActorProxyTest, WithoutTheActorEveryCallFailsUntilItExists) {
  TupleKeyStoreActorProxy proxy(&system_);
  const Thrown thrown = ThrownBy<InitException>([&] { proxy.CreateWriteBatch(); });
  EXPECT_TRUE(thrown.thrown);
  EXPECT_EQ(thrown.message, "Initialization error.");
  EXPECT_TRUE(ThrownBy<InitException>([&] { proxy.Flush(); }).thrown);
  const ActorRef store = StartStore();
  EXPECT_EQ(proxy.GetActorRef(), store);
  EXPECT_NE(proxy.CreateWriteBatch(), nullptr);
}

TEST_F(TupleKeyStoreActorProxyTest, BatchesCommitAndIteratorsReadTheActorsStore) {
  StartStore();
  TupleKeyStoreActorProxy proxy(&system_);
  std::shared_ptr<TupleWriteBatch> batch = proxy.CreateWriteBatch();
  batch->Put(Text("b"), Text("2"));
  batch->Put(Text("a"), Text("1"));
  std::weak_ptr<TupleWriteBatch> watched = batch;
  proxy.Commit(std::move(batch));
  // The proxy keeps no reference to the batch; the commit's message, which
  // the actor may drop just after it answered, is gone once the actor has
  // served the next call.
  proxy.Flush();
  EXPECT_TRUE(watched.expired());
  EXPECT_EQ(Keys(proxy), (std::vector<std::string>{Text("a").ToString(), Text("b").ToString()}));

  // The query is the caller's to change or drop once the call returned.
  auto query =
      std::make_unique<KeyRangeQuery>(TupleRange(Text("b").GetRange(), Text("b").GetRange()), kNoSnapshotId);
  auto iterator = proxy.GetIterator(*query);
  query.reset();
  ASSERT_TRUE(iterator->IsValid());
  EXPECT_EQ(iterator->GetValue().ToString(), Text("2").ToString());
  iterator->MoveNext();
  EXPECT_FALSE(iterator->IsValid());

  // The store's own refusal comes back with its own type: a batch it did
  // not make.
  TupleMemKeyStore other;
  EXPECT_THROW(proxy.Commit(other.CreateWriteBatch()), InvalidArgumentException);
}

TEST_F(TupleKeyStoreActorProxyTest, AfterTheActorStoppedEachCallFailsInsteadOfBlocking) {
  const ActorRef store = StartStore();
  TupleKeyStoreActorProxy proxy(&system_);
  proxy.Flush();
  system_.StopActor(store, test_support::kDeadline);
  EXPECT_THROW(proxy.CreateWriteBatch(), ActorStoppedException);
  EXPECT_THROW(proxy.Flush(), ActorStoppedException);
}

}  // namespace
