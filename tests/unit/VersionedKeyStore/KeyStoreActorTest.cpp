/*
 * Runs the versioned store inside a real actor system and drives it from the test thread through
 * external calls. The shared fixture puts LMDB below the consistent store and the actor on top, as
 * node 5. The conflict tests add a hub, node 0: its transactions are fetched as records and handed
 * to ApplyUpdates, while a further local commit is sent in from a handler or a strategy. The value
 * read afterwards tells which local state the resolution was made from. Other tests cover
 * registrations, refused calls, backups and stopping.
 */
#include "KeyStore/V3/VersionedKeyStore/KeyStoreActor.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "ThrownBy.h"

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/Mailbox.h"
#include "Actors/CallAsync.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "AwaitedStrategy.h"
#include "KeyStore/Common/MetaStoreBase.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "KeyStore/V3/VersionedKeyStore/VersionedKeyStore.h"
#include "VersionedStoreTestSupport.h"
#include "DevSupport/DebugPointManager.h"
#include "LogCapture.h"
#include "ScopedDebugPoints.h"
#include "ThreadHold.h"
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
    // The fixture keeps its own reference to this store, so a test can read it directly after the
    // actor has stopped.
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
  // The body runs before the members are destroyed, so the actor is stopped while the store and
  // directory it uses still exist.
  ~KeyStoreActorTest() override { system_.Stop(test_support::kDeadline); }

  // Each call commits one batch and so makes one local transaction: the counter of node 5 rises by
  // one, and two calls on a new store leave it at 2.
  void Put(const std::string& key, const std::string& value) {
    auto batch = CallExternal(0, actor_, &TupleKeyStore::CreateWriteBatch);
    batch->Put(K(key), V(value));
    CallExternal(0, actor_, &TupleKeyStore::Commit, batch);
  }

  // Members are destroyed in reverse order, so the directory, declared first, goes only after the
  // fixture's references to the stores with files in it.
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
  // Observers and strategies draw their ids from one sequence, so the strategy registered next
  // gets the following number.
  EXPECT_EQ(strategy, observer + 1);
  CallExternal(0, actor_, &MetaStoreObservable::DeregisterObserver, observer);
  // The number belonged to an observer and has been given back, so it names no strategy.
  EXPECT_THROW(CallExternal(0, actor_, &ConflictResolvable::DeregisterResolutionStrategy, observer), std::exception);
  CallExternal(0, actor_, &ConflictResolvable::DeregisterResolutionStrategy, strategy);
}

TEST_F(KeyStoreActorTest, OtherInterfacesAreRefused) {
  EXPECT_EQ(MessageOf<NotImplementedException>(
                [&] { CallExternal(0, actor_, &MetaStoreBase::InvokeProc, ProcParams("GetVersion")); }),
            std::string("This operation is not implemented."));
  // A refused call must fail only for its caller; this put shows that the actor goes on serving.
  Put("still", "working");
}

TEST_F(KeyStoreActorTest, BackupRunsOnTheWorkerPool) {
  Put("a", "1");
  CallExternal(0, actor_, &MetaStoreBackup::Backup, dir_.Path() / "backup");
  LMDBStore copy(std::make_shared<TupleComparator>(), LMDBStore::kDefaultEnvironmentFlags, nullptr);
  copy.Open(dir_.Path() / "backup", PersistentKeyStore::ResourcePolicy::Keep);
  // The lookup compares the physical key, versions included. The put was the first commit of node
  // 5, hence (5, 1); a copy with another version would not be found.
  const Tuple record = V3::MakeDataKey(V3::RecordKind::Value, K("a"), Version(5, 1), Version(5, 1));
  EXPECT_TRUE(copy.Exists(record.GetRange(), nullptr));
}

TEST_F(KeyStoreActorTest, StoppingFlushesTheSyncTime) {
  Put("a", "1");
  Put("b", "2");
  system_.StopActor(actor_, test_support::kDeadline);
  MutableBuffer buffer;
  // Reads the stored record and not an answer from the actor, so the 2 can come only from what was
  // written by the end of the stop.
  const VersionVector persisted =
      VersionVector::Deserialize(consistent_->Get(V3::MakeMetaKey(V3::MetaRecord::SyncTime).GetRange(), &buffer));
  EXPECT_EQ(persisted.GetCounterOf(5), 2u);
}

TEST(KeyStoreActorFailureTest, FailedBackupFailsTheCall) {
  ActorSystem system(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(2));
  Side side(5);
  auto consistent = side.consistent;
  // Side already has a versioned store on this consistent store. It is stopped first, so that the
  // one inside the actor takes its place and does not run beside it.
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
  // The failure reached only the caller: the actor still answers, and as nothing was committed the
  // sync time names no node.
  EXPECT_EQ(CallExternal(0, actor, &V3::KeyStoreUpdater::GetSyncTime).Size(), 0u);
  system.Stop(test_support::kDeadline);
}

}  // namespace

namespace {

/// Answers every conflict with a fixed resolution (empty: no answer) and
/// counts the calls.
class StrategyActor : public CallableActor<ResolutionStrategy> {
 public:
  // The counter is shared because the test reads it while the system owns the actor, and atomic
  // because calls run on the system's threads.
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
  // Strategies are asked in the order of registration. The first has an empty answer, which means
  // none, so the store goes on to the second. Both filters, the default one and the one that
  // accepts any key, let "k" through.
  CallExternal(0, actor, &ConflictResolvable::RegisterResolutionStrategy, ConflictResolvable::KeyFilter(), silent);
  CallExternal(0, actor, &ConflictResolvable::RegisterResolutionStrategy,
               ConflictResolvable::KeyFilter([](const ConstTuple&) { return true; }), answering);
  // The hub never saw the local "mine" at (5, 1), so its own change to the same key is in
  // conflict.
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

namespace {

// A local commit that lands while the store resolves a remote transaction's
// conflict: the resolution must be made from the local value as it stands
// when it is committed, never from the one met before the wait. The client
// (node 5) wins the built-in rule over the hub (node 0), so a resolution
// made from the older local value would put that value back over the
// user's newer one, and no conflict would tell of it.
class KeyStoreActorConflictWindowTest : public KeyStoreActorTest {
 protected:
  // Where the local commit lands depends on how the threads run, so the race is repeated, with new
  // keys per trial so that no trial meets the values of another.
  static constexpr int kTrials = 100;

  /// The hub's next two transactions, as the synchroniser hands them over:
  /// one to `free` (no conflict), then one to `key` (in conflict with the
  /// local change the hub never saw). Sets the update and end times.
  Records HubChanges(const std::string& free, const std::string& key) {
    // The order matters: the free transaction has to be taken in first, since its commit opens the
    // window in which the local change runs before the conflict on `key`.
    hub_.Put(free, "x");
    hub_.Put(key, "theirs");
    VersionVector end;
    VersionVector gcTime;
    auto fetched = hub_.store->FetchUpdates(known_, end, 0, gcTime, {});
    end_ = end;
    Records records;
    for (; fetched->IsValid(); fetched->MoveNext()) {
      records.Add(Tuple(fetched->GetKey()), Tuple(fetched->GetValue()));
    }
    return records;
  }
  void Apply(Records& records) {
    CallExternal(0, actor_, &V3::KeyStoreUpdater::ApplyUpdates, records, known_, end_);
  }
  // Fills a batch but leaves the commit to the caller, so it can be sent later from inside the
  // actor system.
  std::shared_ptr<TupleWriteBatch> PutBatch(const std::string& key, const std::string& value) {
    auto batch = CallExternal(0, actor_, &TupleKeyStore::CreateWriteBatch);
    batch->Put(K(key), V(value));
    return batch;
  }
  // Both bounds are the same key, which makes a range of at most one entry. The result is the
  // tuple's string form, so it has to be compared with V(...).ToString() and not with the plain
  // text.
  std::string Value(const std::string& key) {
    const Tuple bound = K(key);
    auto iterator = CallExternal(0, actor_, &TupleKeyStore::GetIterator,
                                 KeyRangeQuery(TupleRange(bound.GetRange(), bound.GetRange()), kNoSnapshotId));
    return iterator->IsValid() ? iterator->GetValue().ToString() : std::string("(none)");
  }

  Side hub_{0, 0};
  VersionVector known_;
  VersionVector end_;
};

TEST_F(KeyStoreActorConflictWindowTest, ALocalCommitDuringTheYieldBeforeTheConflictIsResolvedAgainstItsValue) {
  // The remote change handler runs on the store's actor while the first
  // transaction is taken in: the local commit it sends waits in the mailbox
  // and runs in the yield after that transaction's batch is committed, just
  // before the conflicting one is resolved.
  struct Window {
    std::mutex mutex;
    std::string free;
    std::shared_ptr<TupleWriteBatch> batch;
    std::future<void> committed;
  };
  auto window = std::make_shared<Window>();
  const ActorRef actor = actor_;
  CallExternal(
      0, actor_, &V3::KeyStoreControl::AddRemoteUpdateHandler,
      V3::KeyUpdateHandler([window, actor](const V3::KeyUpdateInfo& info, V3::ConsistentWriteBatchBase*) {
        std::lock_guard<std::mutex> lock(window->mutex);
        // Element 1 of the record key is the user's key. Only the free key triggers the commit,
        // and the null check lets it go out once.
        if (window->batch != nullptr && ConstTuple(info.key.Get(1)).ToString() == K(window->free).ToString()) {
          // Sent without waiting. The handler runs on the store's actor, and that actor also has
          // to run the commit, so a wait here would block the call it waits for.
          window->committed = MakeExternalCall(0, actor, &TupleKeyStore::Commit, std::move(window->batch));
          // The explicit null is the sign the test checks after Apply; std::move is only a cast
          // and does not by itself empty the pointer.
          window->batch = nullptr;
        }
      }));
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE(trial);
    const std::string key = "k" + std::to_string(trial);
    const std::string free = "free" + std::to_string(trial);
    Put(key, "old");
    Records records = HubChanges(free, key);
    {
      std::lock_guard<std::mutex> lock(window->mutex);
      window->free = free;
      // This waits for the actor with the mutex held, so it must come before Apply: a handler
      // waiting for the same mutex would keep the actor from answering.
      window->batch = PutBatch(key, "new");
    }
    Apply(records);
    std::future<void> committed;
    {
      std::lock_guard<std::mutex> lock(window->mutex);
      // Has to be checked before the wait: if the handler never sent the commit, `committed` is an
      // empty future, and waiting on one is undefined.
      ASSERT_EQ(window->batch, nullptr) << "the first transaction was not taken in";
      committed = std::move(window->committed);
    }
    ASSERT_EQ(committed.wait_for(test_support::kDeadline), std::future_status::ready);
    committed.get();
    // Node 5 beats node 0 in the built-in rule, so our side wins whichever local value is used;
    // "old" here would mean that the pair met before the yield decided.
    ASSERT_EQ(Value(key), V("new").ToString()) << "the user's newer change was overwritten";
    EXPECT_EQ(Value(free), V("x").ToString());
  }
}

/// Keeps our side of every conflict. Its first answer of each trial comes
/// only after the test's local commit, sent from here, has run on the
/// store's actor, which serves other calls while it awaits the answer.
class KeepOursStrategy : public CallableActor<ResolutionStrategy> {
 public:
  // Carries the test's batch to the strategy's thread and the call count back; the mutex guards
  // the other fields.
  struct Trial {
    std::mutex mutex;
    ActorRef store;
    std::shared_ptr<TupleWriteBatch> batch;
    int calls = 0;
  };
  explicit KeepOursStrategy(std::shared_ptr<Trial> trial) : trial_(std::move(trial)) {}

  std::vector<TransactionUpdates> ResolveConflict(const TransactionConflictsProvider& conflict) const override {
    std::shared_ptr<TupleWriteBatch> batch;
    ActorRef store;
    {
      std::lock_guard<std::mutex> lock(trial_->mutex);
      ++trial_->calls;
      // Taking the batch out sends the local commit only once: the next call finds null and
      // answers straight away. The lock ends before the wait below, so it is not held while
      // another actor works.
      batch = std::exchange(trial_->batch, nullptr);
      store = trial_->store;
    }
    if (batch != nullptr) {
      // The store's actor is free while it awaits this answer.
      std::future<void> committed = MakeExternalCall(0, store, &TupleKeyStore::Commit, std::move(batch));
      EXPECT_EQ(committed.wait_for(test_support::kDeadline), std::future_status::ready);
    }
    TransactionUpdates ours;
    for (const auto& [mine, theirs] : conflict.GetConflicts()) {
      KeyValueUpdate kept = mine;
      // A resolution is committed as a new local transaction, so the kept update must not bring
      // its old version along.
      kept.version = Version();
      ours.push_back(kept);
    }
    return {ours};
  }
  KeyFilter GetKeyFilter() override { return {}; }

 private:
  std::shared_ptr<Trial> trial_;
};

TEST_F(KeyStoreActorConflictWindowTest, ALocalCommitWhileTheStrategyIsAwaitedIsResolvedAgainstItsValue) {
  auto trial = std::make_shared<KeepOursStrategy::Trial>();
  trial->store = actor_;
  ActorRef strategy =
      system_.CreateActorOf(system_.GetDispatcher(), "KeepOurs", [trial] { return new KeepOursStrategy(trial); });
  CallExternal(0, actor_, &ConflictResolvable::RegisterResolutionStrategy, ConflictResolvable::KeyFilter(),
               strategy);
  for (int round = 0; round < kTrials; ++round) {
    SCOPED_TRACE(round);
    const std::string key = "k" + std::to_string(round);
    Put(key, "old");
    Records records = HubChanges("free" + std::to_string(round), key);
    {
      std::lock_guard<std::mutex> lock(trial->mutex);
      trial->batch = PutBatch(key, "new");
      trial->calls = 0;
    }
    Apply(records);
    ASSERT_EQ(Value(key), V("new").ToString()) << "the user's newer change was overwritten";
    std::lock_guard<std::mutex> lock(trial->mutex);
    ASSERT_EQ(trial->batch, nullptr) << "the strategy was never asked";
    // The first call sees "old" and lets "new" in; the pair is then out of date, and the strategy
    // is asked again with "new". A count of 1 would mean that the first answer was used as it
    // came.
    EXPECT_EQ(trial->calls, 2) << "asked again with the conflict as it stands after the local commit";
  }
}

}  // namespace

namespace {

TEST(KeyStoreActorBackupTest, AStopWaitsForTheBackupUnderWayBeforeTheStoreCloses) {
  ActorSystem system(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(2));
  keystore_test::TempDir dir;
  // The actor's store is its own: nothing else keeps it alive once it stops.
  std::weak_ptr<LMDBStore> lmdb;
  const ActorRef actor = system.CreateActorOf(system.GetDispatcher(), "GlobalKeystore", [&] {
    auto store = std::make_shared<LMDBStore>(std::make_shared<TupleComparator>(),
                                             LMDBStore::kDefaultEnvironmentFlags, nullptr);
    store->Open(dir.Path() / "db", PersistentKeyStore::ResourcePolicy::Keep);
    // Only a weak reference leaves the factory, so expired() tells whether the actor's side has
    // let the store go.
    lmdb = store;
    V3::VersionedKeyStoreParams params;
    params.store = std::make_shared<V3::ConsistentKeyStore>(
        V3::ConsistentKeyStoreParams(0, std::shared_ptr<KeyStore>(store), true, NodeInfo()));
    params.nodeId = 5;
    params.gcType = 1;
    return new V3::KeyStoreActor(std::make_unique<V3::VersionedKeyStore>(std::move(params)));
  });
  auto batch = CallExternal(0, actor, &TupleKeyStore::CreateWriteBatch);
  batch->Put(K("kept"), V("1"));
  CallExternal(0, actor, &TupleKeyStore::Commit, batch);

  // The worker stops inside the backup before the store's copy has begun.
  static const std::shared_ptr<ThreadHold> hold = ThreadHold::Register("HoldKeyStoreBackupWorker");
  const std::shared_future<void> reached = hold->Begin();
  ScopedDebugPoints points;
  points.Arm("ConsistentKeyStore.Backup", hold->GetName(), 1);
  std::future<void> backup = MakeExternalCall(0, actor, &MetaStoreBackup::Backup, dir.Path() / "backup");
  // Without this wait the stop could overtake the backup, and there would be nothing for it to
  // wait for.
  ASSERT_EQ(reached.wait_for(test_support::kDeadline), std::future_status::ready);

  LogCapture log("GlobalKeystore");
  // StopActor blocks until the actor has stopped, which cannot happen before this thread releases
  // the hold, so it runs on a thread of its own.
  std::future<void> stopped =
      std::async(std::launch::async, [&] { system.StopActor(actor, test_support::kDeadline); });
  const bool waited = log.WaitFor("Waiting for 1 backups before the store stops", test_support::kDeadline);
  // This check and the next do not end the test on failure: the release below has to be reached,
  // or the worker would stay held.
  EXPECT_TRUE(waited) << "the stop did not wait for the backup";
  EXPECT_FALSE(lmdb.expired()) << "the store was closed under the backup";
  hold->Release();
  ASSERT_EQ(backup.wait_for(test_support::kDeadline), std::future_status::ready);
  EXPECT_NO_THROW(backup.get());
  ASSERT_EQ(stopped.wait_for(test_support::kDeadline), std::future_status::ready);
  stopped.get();
  EXPECT_TRUE(lmdb.expired()) << "the store outlived its actor";

  LMDBStore copy(std::make_shared<TupleComparator>(), LMDBStore::kDefaultEnvironmentFlags, nullptr);
  copy.Open(dir.Path() / "backup", PersistentKeyStore::ResourcePolicy::Keep);
  const Tuple record = V3::MakeDataKey(V3::RecordKind::Value, K("kept"), Version(5, 1), Version(5, 1));
  EXPECT_TRUE(copy.Exists(record.GetRange(), nullptr));
  system.Stop(test_support::kDeadline);
}

}  // namespace

namespace {

// A component that stops while another's strategy is awaited removes its
// own: it is not asked, and the walk goes on with the next one still there.
TEST_F(KeyStoreActorConflictWindowTest, AStrategyRemovedWhileAnotherIsAwaitedIsNotAsked) {
  using awaited_strategy::Answer;
  auto script = std::make_shared<awaited_strategy::Script>();
  auto ids = std::make_shared<std::vector<uint32_t>>();
  const ActorRef store = actor_;
  // The vector is shared because it is still empty when this function is made. The id is read only
  // once the first strategy runs, and by then at(1) is that of the second.
  const std::function<void()> removeTheNext = [store, ids] {
    AwaitCallInCurrentActor(store, &ConflictResolvable::DeregisterResolutionStrategy, ids->at(1));
  };
  for (const std::string name : {"first", "second", "third"}) {
    // The first gives no answer, so the walk must go on, and whoever is asked next ends it by
    // keeping our side.
    const Answer answer = name == "first" ? Answer::Nothing : Answer::Ours;
    const std::function<void()> during = name == "first" ? removeTheNext : std::function<void()>();
    ActorRef strategy = system_.CreateActorOf(system_.GetDispatcher(), name, [name, script, answer, during] {
      return new awaited_strategy::AwaitedStrategy(name, script, answer, during);
    });
    ids->push_back(CallExternal(0, actor_, &ConflictResolvable::RegisterResolutionStrategy,
                                ConflictResolvable::KeyFilter(), strategy));
  }
  Put("k", "old");
  Records records = HubChanges("free", "k");
  Apply(records);
  std::lock_guard<std::mutex> lock(script->mutex);
  // The second and third would answer alike, so the value alone could not tell who gave it; the
  // list of names does.
  EXPECT_EQ(script->asked, (std::vector<std::string>{"first", "third"}));
  EXPECT_EQ(Value("k"), V("old").ToString());
}

}  // namespace
