#include "KeyStore/V3/VersionedKeyStore/KeyStoreActor.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "ThrownBy.h"

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "KeyStore/Common/MetaStoreBase.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "KeyStore/V3/VersionedKeyStore/VersionedKeyStore.h"
#include "VersionedStoreTestSupport.h"
#include "TestDeadline.h"

namespace {

using namespace versioned_test;
using keystore_test::TempDir;

class KeyStoreActorTest : public ::testing::Test {
 protected:
  KeyStoreActorTest() : system_(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(2)) {
    lmdb_ = std::make_shared<LMDBStore>(std::make_shared<TupleComparator>(), LMDBStore::kDefaultEnvironmentFlags,
                                        nullptr);
    lmdb_->Open(dir_.Path() / "db", PersistentKeyStore::ResourcePolicy::Keep);
    consistent_ = std::make_shared<V3::ConsistentKeyStore>(
        V3::ConsistentKeyStoreParams(0, std::shared_ptr<KeyStore>(lmdb_), true, NodeInfo()));
    actor_ = system_.CreateActorOf(system_.GetDispatcher(), "GlobalKeystore", [this] {
      V3::VersionedKeyStoreParams params;
      params.store = consistent_;
      params.nodeId = 5;
      params.gcType = 1;
      return new V3::KeyStoreActor(std::make_unique<V3::VersionedKeyStore>(std::move(params)));
    });
  }
  ~KeyStoreActorTest() override { system_.Stop(test_support::kDeadline); }

  void Put(const std::string& key, const std::string& value) {
    auto batch = CallExternal(0, actor_, &TupleKeyStore::CreateWriteBatch);
    batch->Put(K(key), V(value));
    CallExternal(0, actor_, &TupleKeyStore::Commit, batch);
  }

  TempDir dir_;
  std::shared_ptr<LMDBStore> lmdb_;
  std::shared_ptr<V3::ConsistentKeyStore> consistent_;
  ActorSystem system_;
  ActorRef actor_;
};

TEST_F(KeyStoreActorTest, ServesTheStoreUnderItsName) {
  ASSERT_EQ(system_.GetActorRef("GlobalKeystore"), actor_);
  Put("a", "1");
  Put("b", "2");
  auto iterator = CallExternal(0, actor_, &TupleKeyStore::GetIterator, KeyRangeQuery(TupleRange(), kNoSnapshotId));
  int count = 0;
  for (; iterator->IsValid(); iterator->MoveNext()) {
    ++count;
  }
  EXPECT_EQ(count, 2);
  EXPECT_EQ(CallExternal(0, actor_, &V3::KeyStoreUpdater::GetSyncTime).GetCounterOf(5), 2u);
  EXPECT_EQ(CallExternal(0, actor_, &V3::KeyStoreControl::GetKeyVersion, ConstTuple(K("a"))), Version(5, 1));
  const uint32_t observer =
      CallExternal(0, actor_, &MetaStoreObservable::RegisterObserver, MetaStoreObservable::KeyFilter(), ActorRef(),
                   MetaStoreObservable::Scope::AllKeys);
  const uint32_t strategy = CallExternal(0, actor_, &ConflictResolvable::RegisterResolutionStrategy,
                                         ConflictResolvable::KeyFilter(), ActorRef());
  EXPECT_EQ(strategy, observer + 1);
  CallExternal(0, actor_, &MetaStoreObservable::DeregisterObserver, observer);
  EXPECT_THROW(CallExternal(0, actor_, &ConflictResolvable::DeregisterResolutionStrategy, observer), std::exception);
  CallExternal(0, actor_, &ConflictResolvable::DeregisterResolutionStrategy, strategy);
}

TEST_F(KeyStoreActorTest, OtherInterfacesAreRefused) {
  EXPECT_EQ(MessageOf<NotImplementedException>(
                [&] { CallExternal(0, actor_, &MetaStoreBase::InvokeProc, ProcParams("GetVersion")); }),
            std::string("This operation is not implemented."));
  Put("still", "working");
}

TEST_F(KeyStoreActorTest, BackupRunsOnTheWorkerPool) {
  Put("a", "1");
  CallExternal(0, actor_, &MetaStoreBackup::Backup, dir_.Path() / "backup");
  LMDBStore copy(std::make_shared<TupleComparator>(), LMDBStore::kDefaultEnvironmentFlags, nullptr);
  copy.Open(dir_.Path() / "backup", PersistentKeyStore::ResourcePolicy::Keep);
  const Tuple record = V3::MakeDataKey(V3::RecordKind::Value, K("a"), Version(5, 1), Version(5, 1));
  EXPECT_TRUE(copy.Exists(record.GetRange(), nullptr));
}

TEST_F(KeyStoreActorTest, StoppingFlushesTheSyncTime) {
  Put("a", "1");
  Put("b", "2");
  system_.StopActor(actor_, test_support::kDeadline);
  MutableBuffer buffer;
  const VersionVector persisted =
      VersionVector::Deserialize(consistent_->Get(V3::MakeMetaKey(V3::MetaRecord::SyncTime).GetRange(), &buffer));
  EXPECT_EQ(persisted.GetCounterOf(5), 2u);
}

TEST(KeyStoreActorFailureTest, FailedBackupFailsTheCall) {
  ActorSystem system(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(2));
  Side side(5);
  auto consistent = side.consistent;
  side.store->Stop(false);
  ActorRef actor = system.CreateActorOf(system.GetDispatcher(), "GlobalKeystore", [consistent] {
    V3::VersionedKeyStoreParams params;
    params.store = consistent;
    params.nodeId = 5;
    return new V3::KeyStoreActor(std::make_unique<V3::VersionedKeyStore>(std::move(params)));
  });
  // The in-memory store below has no backup.
  EXPECT_EQ(MessageOf<NotImplementedException>(
                [&] { CallExternal(0, actor, &MetaStoreBackup::Backup, boost::filesystem::path("/nonexistent")); }),
            std::string("This operation is not implemented."));
  EXPECT_EQ(CallExternal(0, actor, &V3::KeyStoreUpdater::GetSyncTime).Size(), 0u);
  system.Stop(test_support::kDeadline);
}

}  // namespace

namespace {

/// Answers every conflict with a fixed resolution (empty: no answer) and
/// counts the calls.
class StrategyActor : public CallableActor<ResolutionStrategy> {
 public:
  StrategyActor(std::vector<TransactionUpdates> answer, std::shared_ptr<std::atomic<int>> calls)
      : answer_(std::move(answer)), calls_(std::move(calls)) {}
  std::vector<TransactionUpdates> ResolveConflict(const TransactionConflictsProvider& conflict) const override {
    ++*calls_;
    EXPECT_EQ(conflict.GetConflicts().size(), 1u);
    return answer_;
  }
  KeyFilter GetKeyFilter() override { return {}; }

 private:
  std::vector<TransactionUpdates> answer_;
  std::shared_ptr<std::atomic<int>> calls_;
};

TEST(KeyStoreActorStrategyTest, RegisteredStrategiesAnswerBeforeTheBuiltInRule) {
  ActorSystem system(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(2));
  auto silentCalls = std::make_shared<std::atomic<int>>(0);
  auto answeringCalls = std::make_shared<std::atomic<int>>(0);
  KeyValueUpdate resolved;
  resolved.key = K("k");
  resolved.value = V("from the strategy");
  ActorRef silent = system.CreateActorOf(system.GetDispatcher(), "Silent",
                                         [silentCalls] { return new StrategyActor({}, silentCalls); });
  ActorRef answering = system.CreateActorOf(system.GetDispatcher(), "Answering", [answeringCalls, resolved] {
    return new StrategyActor({{resolved}}, answeringCalls);
  });
  Side hub(0, 0);
  Side client(5);
  auto consistent = client.consistent;
  client.store->Stop(false);
  ActorRef actor = system.CreateActorOf(system.GetDispatcher(), "GlobalKeystore", [consistent] {
    V3::VersionedKeyStoreParams params;
    params.store = consistent;
    params.nodeId = 5;
    params.gcType = 1;
    params.conflictMode = 1;  // no built-in rule: only a strategy can resolve
    return new V3::KeyStoreActor(std::make_unique<V3::VersionedKeyStore>(std::move(params)));
  });
  auto batch = CallExternal(0, actor, &TupleKeyStore::CreateWriteBatch);
  batch->Put(K("k"), V("mine"));
  CallExternal(0, actor, &TupleKeyStore::Commit, batch);
  CallExternal(0, actor, &ConflictResolvable::RegisterResolutionStrategy, ConflictResolvable::KeyFilter(), silent);
  CallExternal(0, actor, &ConflictResolvable::RegisterResolutionStrategy,
               ConflictResolvable::KeyFilter([](const ConstTuple&) { return true; }), answering);
  hub.Put("k", "theirs");
  VersionVector start;
  VersionVector end;
  VersionVector gcTime;
  auto fetched = hub.store->FetchUpdates(start, end, 0, gcTime, {});
  Records records;
  for (; fetched->IsValid(); fetched->MoveNext()) {
    records.Add(Tuple(fetched->GetKey()), Tuple(fetched->GetValue()));
  }
  CallExternal(0, actor, &V3::KeyStoreUpdater::ApplyUpdates, records, start, end);
  EXPECT_EQ(silentCalls->load(), 1);
  EXPECT_EQ(answeringCalls->load(), 1);
  auto iterator = CallExternal(0, actor, &TupleKeyStore::GetIterator, KeyRangeQuery(TupleRange(), kNoSnapshotId));
  ASSERT_TRUE(iterator->IsValid());
  EXPECT_EQ(iterator->GetValue().ToString(), V("from the strategy").ToString());
  EXPECT_EQ(CallExternal(0, actor, &V3::KeyStoreUpdater::GetSyncTime).GetCounterOf(5), 2u)
      << "the resolution is a new local transaction";
  system.Stop(test_support::kDeadline);
}

}  // namespace
