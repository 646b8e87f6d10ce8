// The metadata-store actor on a real actor system, over a real store: the
// server's version stage on the persistent adapter over an LMDB file. Calls
// come from outside the actors (CallExternal) or from a small caller actor.
#include "MetaStore/MetaStore/MetaStoreActor.h"
#include "MetaStore/MetaStore/ClientMetaStoreActor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <functional>
#include <future>
#include <optional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/CallAsync.h"
#include "Actors/CallableActor.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "Common/Exceptions.h"
#include "Common/Tuple/TupleComparator.h"
#include "DevSupport/DebugPointControl.h"
#include "DevSupport/DebugPointManager.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "MetaStore/Interface/MetaStoreProcContext.h"
#include "MetaStore/MetaStore/MetaStore.h"
#include "MetaStore/MetaStore/MetaStoreAdapter.h"
#include "MetaStore/MetaStore/MetaStoreProcedure.h"
#include "MetaStore/MetaStore/MetaStoreRecords.h"
#include "MetaStore/MetaStore/ServerMetaStoreVersion.h"
#include "Common/Utils/Settings.h"
#include "AwaitedStrategy.h"
#include "LogCapture.h"
#include "ScopedDebugPoints.h"
#include "ThreadHold.h"
#include "TempDir.h"
#include "ThrownBy.h"
#include "unit/MetaStore/VersionTestSupport.h"
#include "TestDeadline.h"

namespace MetaStoreTest {
namespace {

using MetaStoreCommonTest::T;
constexpr NodeId kNode = 4;

/// Counts the snapshot cleanups that reach the store.
class CleanupStage final : public MetaStoreStage, public SnapshotCleanup {
 public:
  CleanupStage(const Logger& parent, std::atomic<int>* cleanups)
      : MetaStoreStage(parent, "Cleanup", 0), cleanups_(cleanups) {}
  void RemoveStaleSnapshots() override { ++*cleanups_; }

 private:
  std::atomic<int>* cleanups_;
};

/// Takes the notifier where the client's synchroniser takes it.
/// Also keeps the stale-metadata sink the client actor hands over, as the
/// synchroniser does, and passes announcements to it.
class NotifiedStage final : public MetaStoreStage,
                            public MetaStoreNotifierClient,
                            public StaleMetaListenerClient,
                            public MetaStoreStaleMetaListener {
 public:
  explicit NotifiedStage(const Logger& parent) : MetaStoreStage(parent, "Notified", 0) {}
  void SetNotifier(MetaStoreNotifierBase* notifier) override { this->notifier = notifier; }
  void SetExternalMetaListener(MetaStoreStaleNotifications* listener) override { this->listener = listener; }
  void OnStaleMetadata() override {
    ++staleAnnouncements;
    if (listener != nullptr) {
      listener->OnStaleMetadata();
    }
  }

  MetaStoreNotifierBase* notifier = nullptr;
  MetaStoreStaleNotifications* listener = nullptr;
  std::atomic<int> staleAnnouncements{0};
};

/// Hands every pass on to the updater below and counts the flushes, which
/// it can be told to fail; the test thread waits for a number of flushes.
class FlushStage final : public MetaStoreStage, public MetaStoreUpdater {
 public:
  explicit FlushStage(const Logger& parent) : MetaStoreStage(parent, "Flush", 0) {}
  void ConnectStages() override {
    lower_ = FindStage<MetaStoreUpdater>(GetLowerStage());
    MetaStoreStage::ConnectStages();
  }
  void PrepareUpdates(const std::vector<MetaStoreUpdates*>& updates) override { lower_->PrepareUpdates(updates); }
  void CommitUpdates(const std::vector<MetaStoreUpdates*>& updates) override { lower_->CommitUpdates(updates); }
  void Flush() override {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      ++flushes_;
    }
    changed_.notify_all();
    if (fail) {
      throw std::runtime_error("flush failed");
    }
    lower_->Flush();
  }
  /// Whether `count` flushes came within the time-out (a safety net only).
  bool AwaitFlushes(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return flushes_ >= count; });
  }
  int Flushes() {
    std::lock_guard<std::mutex> guard(mutex_);
    return flushes_;
  }

  std::atomic<bool> fail{false};

 private:
  MetaStoreUpdater* lower_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  int flushes_ = 0;
};

/// Keeps the adapter to the hub the client actor hands over, as the
/// synchroniser and the cache do.
class SyncClientStage final : public MetaStoreStage, public SyncStoreClient {
 public:
  explicit SyncClientStage(const Logger& parent) : MetaStoreStage(parent, "SyncClient", 0) {}
  void SetSyncStore(AwaitableSyncStoreAdapter* adapter) override { this->adapter = adapter; }

  AwaitableSyncStoreAdapter* adapter = nullptr;
};

/// Stands for the hub's metadata store: a stage procedure answers its
/// argument and, as extra value, the priority it was called at; "refuse"
/// fails.
class RemoteStoreActor final : public CallableActor<SyncStore> {
 public:
  FetchResult FetchData(const FetchQuery&) override { ORVIK_THROW(NotImplementedException()); }
  ApplyDataResult ApplyData(StageKeyRangeData*, const StageStoreTime&) override {
    ORVIK_THROW(NotImplementedException());
  }
  StageProcResult InvokeStageProc(const ProcParams& params) override {
    if (params.name == "refuse") {
      ORVIK_THROW(InvalidArgumentException("remote refused"));
    }
    StageProcResult result;
    result.value = params.argument;
    result.extraValue = static_cast<uint64_t>(static_cast<int64_t>(GetCurrentPriority()));
    return result;
  }
};

/// A resolution strategy that answers one transaction putting "resolved"
/// under every conflicting key it is shown, or throws when told to.
class StrategyActor final : public CallableActor<ResolutionStrategy> {
 public:
  explicit StrategyActor(bool fail) : fail_(fail) {}
  std::vector<TransactionUpdates> ResolveConflict(const TransactionConflictsProvider& conflicts) const override {
    if (fail_) {
      ORVIK_THROW(InvalidArgumentException("strategy refused"));
    }
    TransactionUpdates updates;
    for (const auto& pair : conflicts.GetConflicts()) {
      updates.push_back(KeyValueUpdate{KeyStoreOperation::Put, pair.first.key, T("resolved"), Version()});
    }
    return {updates};
  }
  KeyFilter GetKeyFilter() override { return {}; }

 private:
  bool fail_;
};

/// Registers an observer with the metadata-store actor from an actor's
/// own call, as components do.
class Registrar {
 public:
  virtual ~Registrar() = default;
  virtual uint32_t Register(ActorRef metaStore) = 0;
};

class RegistrarActor final : public CallableActor<Registrar> {
 public:
  uint32_t Register(ActorRef metaStore) override {
    return RegisterMetaStoreObserver(
        *this, GetCurrentPriority(), metaStore, [](const ConstTuple&) { return true; }, GetSelf().lock(),
        MetaStoreObservable::Scope::AllKeys);
  }
};

class MetaStoreActorTest : public ::testing::Test {
 protected:
  MetaStoreActorTest() : system_(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(3)) {}
  ~MetaStoreActorTest() override { system_.Stop(test_support::kDeadline); }

  std::unique_ptr<MetaStore> BuildStore(bool withVersion = true) {
    lmdb_ = std::make_shared<LMDBStore>(std::make_shared<TupleComparator>(), LMDBStore::kDefaultEnvironmentFlags,
                                        nullptr);
    lmdb_->Open(dir_.Path() / "meta", PersistentKeyStore::ResourcePolicy::Keep);
    MetaStoreParams params;
    params.keyStore = lmdb_;
    auto store = std::make_unique<MetaStore>(params);
    store->AddStage(std::make_shared<MetaStoreAdapter>(parent_, lmdb_, 0));
    if (withVersion) {
      version_ = std::make_shared<ServerMetaStoreVersion>(parent_, kNode, std::vector<BoxedRange>(), false);
      store->AddStage(version_);
    }
    store->AddStage(std::make_shared<MetaStoreProcedure>(parent_));
    flush_ = std::make_shared<FlushStage>(parent_);
    store->AddStage(flush_);
    syncClient_ = std::make_shared<SyncClientStage>(parent_);
    store->AddStage(syncClient_);
    notified_ = std::make_shared<NotifiedStage>(parent_);
    store->AddStage(notified_);
    store->AddStage(std::make_shared<CleanupStage>(parent_, &cleanups_));
    store->LinkStages();
    return store;
  }

  /// Builds the store and hands it to a new actor, which the system starts.
  ActorRef Start(bool useReadTransactions = false) {
    pending_ = BuildStore();
    store_ = pending_.get();
    return system_.CreateActorOf(system_.GetDispatcher(), "MetaStore", [this, useReadTransactions] {
      return new MetaStoreActor(std::move(pending_), nullptr, useReadTransactions);
    });
  }

  /// The same store under a client actor with the given settings.
  ActorRef StartClient(std::shared_ptr<Settings> settings, ActorRef remote = nullptr) {
    pending_ = BuildStore();
    store_ = pending_.get();
    return system_.CreateActorOf(system_.GetDispatcher(), "ClientMetaStore", [this, settings, remote] {
      client_ = new ClientMetaStoreActor(std::move(pending_), settings, remote);
      return client_;
    });
  }

  void Put(const ActorRef& actor, const std::vector<std::string>& keys) {
    auto batch = CallExternal(0, actor, &TupleKeyStore::CreateWriteBatch);
    for (const std::string& key : keys) {
      batch->Put(T(key), T(key + "-value"));
    }
    CallExternal(0, actor, &TupleKeyStore::Commit, batch);
  }

  std::vector<std::string> Read(const ActorRef& actor, uint64_t maxKeys, uint64_t maxSize, bool* more) {
    const Tuple begin = T("a"), end = T("z");
    auto iterator = CallExternal(0, actor, &TupleKeyStore::GetIterator,
                                 KeyRangeQuery(TupleRange(begin.GetRange(), end.GetRange()), kNoSnapshotId,
                                               KeyRangeLimits(maxKeys, maxSize)));
    std::vector<std::string> keys;
    for (; iterator->IsValid(); iterator->MoveNext()) {
      keys.push_back(iterator->GetKey().ToString());
    }
    *more = iterator->HasMore();
    return keys;
  }

  TempDir dir_;
  Logger parent_{"MetaStore"};
  std::atomic<int> cleanups_{0};
  std::shared_ptr<LMDBStore> lmdb_;
  std::shared_ptr<ServerMetaStoreVersion> version_;
  std::shared_ptr<NotifiedStage> notified_;
  std::shared_ptr<SyncClientStage> syncClient_;
  std::shared_ptr<FlushStage> flush_;
  std::unique_ptr<MetaStore> pending_;
  MetaStore* store_ = nullptr;
  ClientMetaStoreActor* client_ = nullptr;
  ActorSystem system_;
};

std::vector<std::string> Texts(const std::vector<std::string>& plain) {
  std::vector<std::string> texts;
  for (const std::string& key : plain) {
    texts.push_back(T(key).ToString());
  }
  return texts;
}

TEST_F(MetaStoreActorTest, WritesAndReadsReachTheStoreOnDisk) {
  ActorRef actor = Start();
  Put(actor, {"b", "a", "c"});
  bool more = true;
  EXPECT_EQ(Read(actor, UINT64_MAX, UINT64_MAX, &more), Texts({"a", "b", "c"}));
  EXPECT_FALSE(more);
  // The version stage stamped each commit with the node's clock.
  EXPECT_EQ(CallExternal(0, actor, &MetaStoreModTime::GetModTime), Version(kNode, 1));
  CallExternal(0, actor, &TupleKeyStore::Flush);
  EXPECT_TRUE(lmdb_->Exists(App("a").GetBoxedTuple().GetRange(), nullptr));
}

TEST_F(MetaStoreActorTest, GetIteratorHandsBackABoundedCopy) {
  ActorRef actor = Start();
  Put(actor, {"a", "b", "c", "d", "e"});
  const uint64_t entryBytes = T("a").DataSize() + T("a-value").DataSize();
  struct Case {
    uint64_t maxKeys;
    uint64_t maxSize;
    std::vector<std::string> keys;
    bool more;
  };
  const std::vector<Case> cases = {
      {2, UINT64_MAX, {"a", "b"}, true},
      {5, UINT64_MAX, {"a", "b", "c", "d", "e"}, false},
      {10, entryBytes - 1, {}, true},                          // the first entry alone is too big
      {10, 2 * entryBytes, {"a", "b"}, true},                  // exactly two entries' bytes
      {10, 5 * entryBytes, {"a", "b", "c", "d", "e"}, false},  // all of them, exactly
      {10, 2 * entryBytes + 1, {"a", "b"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.maxKeys) + "/" + std::to_string(c.maxSize));
    bool more = false;
    EXPECT_EQ(Read(actor, c.maxKeys, c.maxSize, &more), Texts(c.keys));
    EXPECT_EQ(more, c.more);
  }
  // The copy outlives the actor's next calls: a write after the read does
  // not change what the caller holds.
  const Tuple begin = T("a"), end = T("z");
  auto copy = CallExternal(0, actor, &TupleKeyStore::GetIterator,
                           KeyRangeQuery(TupleRange(begin.GetRange(), end.GetRange()), kNoSnapshotId));
  Put(actor, {"aa"});
  std::vector<std::string> keys;
  for (copy->MoveFirst(); copy->IsValid(); copy->MoveNext()) {
    keys.push_back(copy->GetKey().ToString());
  }
  EXPECT_EQ(keys, Texts({"a", "b", "c", "d", "e"}));
}

TEST_F(MetaStoreActorTest, AnEmptyRangeGivesAnEmptyCopy) {
  ActorRef actor = Start();
  bool more = true;
  CallExternal(0, actor, &MetaStorePing::Ping);
  EXPECT_TRUE(Read(actor, 10, 100, &more).empty());
  EXPECT_FALSE(more);
}

TEST_F(MetaStoreActorTest, TheStartQueuesOneSnapshotCleanupToItself) {
  ActorRef actor = Start();
  // Our first call may reach the mailbox before the start has queued the
  // cleanup; once it is answered the start is over, so the cleanup is
  // served before any later call of ours.
  CallExternal(0, actor, &MetaStorePing::Ping);
  CallExternal(0, actor, &MetaStorePing::Ping);
  EXPECT_EQ(cleanups_.load(), 1);
  CallExternal(0, actor, &MetaStorePing::Ping);
  EXPECT_EQ(cleanups_.load(), 1);
}

TEST_F(MetaStoreActorTest, StoreErrorsReachTheCallerUnchanged) {
  ActorRef actor = Start();
  // No stage of this chain keeps snapshots or fetches from a hub.
  EXPECT_EQ(MessageOf<NotImplementedException>([&] { CallExternal(0, actor, &SnapshotManagerBase::ListSnapshots); }),
            "This operation is not implemented.");
  EXPECT_THROW({ CallExternal(0, actor, &MetaStoreBase::InvokeProc, ProcParams("missing")); },
               NotImplementedException);
  // The actor goes on serving.
  Put(actor, {"k"});
  bool more = true;
  EXPECT_EQ(Read(actor, 10, UINT64_MAX, &more), Texts({"k"}));
}

TEST_F(MetaStoreActorTest, ProceduresAndVariantsAreRegisteredAlike) {
  ActorRef actor = Start();
  MetaStoreProcControl::Procedure answer = [](MetaStoreProcContext* context, const ProcParams& params) {
    context->SetResult(params.argument);
  };
  CallExternal(0, actor, &MetaStoreProcControl::RegisterProcedure, std::string("plain"), answer);
  CallExternal(0, actor, &MetaStoreProcControl::RegisterFetchProcedure, std::string("variant"), answer);
  for (const std::string name : {"plain", "variant"}) {
    MetaStoreProcResult result = CallExternal(0, actor, &MetaStoreBase::InvokeProc, ProcParams(name, T("x")));
    EXPECT_EQ(result.value.ToString(), T("x").ToString()) << name;
  }
  // A name taken before is refused, whichever form registered it.
  EXPECT_THROW(
      { CallExternal(0, actor, &MetaStoreProcControl::RegisterFetchProcedure, std::string("plain"), answer); },
      InternalErrorException);
}

TEST_F(MetaStoreActorTest, ObserversAreRegisteredWithTheNotifierUntilTheStop) {
  ActorRef actor = Start();
  ActorRef registrar =
      system_.CreateActorOf(system_.GetDispatcher(), "Registrar", [] { return new RegistrarActor(); });
  const uint32_t first = CallExternal(0, registrar, &Registrar::Register, actor);
  const uint32_t second = CallExternal(0, registrar, &Registrar::Register, actor);
  EXPECT_NE(first, second);
  // The notifier that serves the registrations is the one the store hands on.
  EXPECT_NE(notified_->notifier, nullptr);
  EXPECT_EQ(notified_->notifier, store_->GetNotifier());
  CallExternal(0, actor, &MetaStoreObservable::DeregisterObserver, first);
  // Deregistered once; a second time the id is unknown.
  EXPECT_EQ(MessageOf<InvalidArgumentException>(
                [&] { CallExternal(0, actor, &MetaStoreObservable::DeregisterObserver, first); }),
            "Invalid registration id");
  CallExternal(0, actor, &MetaStoreObservable::DeregisterObserver, second);
}

TEST_F(MetaStoreActorTest, AStopWaitsForTheBackupUnderWayBeforeItClosesTheStore) {
  ActorRef actor = Start();
  Put(actor, {"a"});
  const boost::filesystem::path target = dir_.Path() / "backup";
  boost::filesystem::create_directories(target);
  // The worker stops inside the backup before the store's copy has begun.
  static const std::shared_ptr<ThreadHold> hold = ThreadHold::Register("HoldMetaStoreBackupWorker");
  const std::shared_future<void> reached = hold->Begin();
  ScopedDebugPoints points;
  points.Arm("MetaStore.Backup", hold->GetName(), 1);
  std::future<void> backup = MakeExternalCall(0, actor, &MetaStoreBackup::Backup, target);
  ASSERT_EQ(reached.wait_for(test_support::kDeadline), std::future_status::ready);
  LogCapture log("MetaStore");
  std::future<void> stopped =
      std::async(std::launch::async, [&] { system_.StopActor(actor, test_support::kDeadline); });
  EXPECT_TRUE(log.WaitFor("Waiting for 1 backups before the store closes", test_support::kDeadline))
      << "the stop did not wait for the backup";
  EXPECT_NO_THROW(lmdb_->Exists(App("a").GetBoxedTuple().GetRange(), nullptr))
      << "the store closed under the backup";
  hold->Release();
  ASSERT_EQ(backup.wait_for(test_support::kDeadline), std::future_status::ready);
  EXPECT_NO_THROW(backup.get());
  ASSERT_EQ(stopped.wait_for(test_support::kDeadline), std::future_status::ready);
  stopped.get();
  LMDBStore copy(std::make_shared<TupleComparator>(), LMDBStore::kDefaultEnvironmentFlags, nullptr);
  copy.Open(target, PersistentKeyStore::ResourcePolicy::Keep);
  EXPECT_TRUE(copy.Exists(App("a").GetBoxedTuple().GetRange(), nullptr));
}

TEST_F(MetaStoreActorTest, BackupRunsOnTheWorkerPoolAndReportsItsFailure) {
  ActorRef actor = Start();
  Put(actor, {"a", "b"});
  const boost::filesystem::path target = dir_.Path() / "backup";
  boost::filesystem::create_directories(target);
  CallExternal(0, actor, &MetaStoreBackup::Backup, target);
  {
    LMDBStore copy(std::make_shared<TupleComparator>(), LMDBStore::kDefaultEnvironmentFlags, nullptr);
    copy.Open(target, PersistentKeyStore::ResourcePolicy::Keep);
    EXPECT_TRUE(copy.Exists(App("a").GetBoxedTuple().GetRange(), nullptr));
    EXPECT_TRUE(copy.Exists(App("b").GetBoxedTuple().GetRange(), nullptr));
  }
  // A target below a plain file cannot be written.
  const boost::filesystem::path file = dir_.Path() / "plain-file";
  std::ofstream(file.string()) << "x";
  EXPECT_THROW({ CallExternal(0, actor, &MetaStoreBackup::Backup, file / "backup"); }, InitException);
  // The store is still served.
  bool more = true;
  EXPECT_EQ(Read(actor, 10, UINT64_MAX, &more), Texts({"a", "b"}));
}

TEST_F(MetaStoreActorTest, PingStallsTheActorWhileItsDebugPointIsSet) {
  ActorRef actor = Start();
  CallExternal(0, actor, &MetaStorePing::Ping);
  DebugPointManager::Enable();
  auto control = DebugPointManager::Instance().GetControl();
  CallExternal(0, actor, &MetaStorePing::Ping);  // enabled, not armed
  // Set for one occurrence: the next ping stalls, the one after does not.
  control->SetCondition("MetaStoreActor.Ping.Delay", 1);
  const auto before = std::chrono::steady_clock::now();
  CallExternal(0, actor, &MetaStorePing::Ping);
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(1000));
  EXPECT_FALSE(control->CheckCondition("MetaStoreActor.Ping.Delay"));
  // Set without end, it stalls every ping until it is reset; the actor's
  // other callers wait behind it.
  control->ResetCondition("MetaStoreActor.Ping.Delay");
  control->SetCondition("MetaStoreActor.Ping.Delay", std::nullopt);
  std::future<void> stalled = MakeExternalCall(0, actor, &MetaStorePing::Ping);
  const auto second = std::chrono::steady_clock::now();
  CallExternal(0, actor, &MetaStoreModTime::GetModTime);
  EXPECT_GE(std::chrono::steady_clock::now() - second, std::chrono::milliseconds(500));
  control->ResetCondition("MetaStoreActor.Ping.Delay");
  stalled.get();
  EXPECT_FALSE(control->CheckCondition("MetaStoreActor.Ping.Delay"));
  CallExternal(0, actor, &MetaStorePing::Ping);
}

/// Runs the version stage's conflict resolution on the actor's turn, as a
/// synchronisation does, through a stored procedure.
TEST_F(MetaStoreActorTest, ConflictsAreResolvedByTheRegisteredStrategyActor) {
  ActorRef actor = Start();
  // "good" keys go to a strategy that answers, "bad" ones to one that throws.
  for (const bool fail : {false, true}) {
    ActorRef strategy = system_.CreateActorOf(system_.GetDispatcher(), fail ? "Failing" : "Strategy",
                                              [fail] { return new StrategyActor(fail); });
    const Tuple key = T(fail ? "bad" : "good");
    CallExternal(0, actor, &ConflictResolvable::RegisterResolutionStrategy,
                 ConflictResolvable::KeyFilter(
                     [key](const ConstTuple& tested) { return tested.ToString() == key.ToString(); }),
                 strategy);
  }
  auto resolved = std::make_shared<std::string>();
  ServerMetaStoreVersion* version = version_.get();
  MetaStoreProcControl::Procedure resolve = [version, resolved](MetaStoreProcContext*, const ProcParams& params) {
    const std::string key = params.argument.Get(0).TextAsString();
    const BoxedKeyValue ours(App(key), Versioned("ours", Version(kNode, 1)));
    const BoxedKeyValue theirs(App(key), Versioned("theirs", Version(2, 1)));
    std::vector<MetaStoreUpdates> resolution;
    version->Resolve({ConflictedKeyPair{ours, theirs}}, {ours}, {theirs}, 0, &resolution);
    for (const MetaStoreUpdates& set : resolution) {
      for (const MetaStoreUpdate& update : set) {
        *resolved += update.GetValue().Unbox().ToString();
      }
    }
  };
  CallExternal(0, actor, &MetaStoreProcControl::RegisterProcedure, std::string("resolve"), resolve);
  CallExternal(0, actor, &MetaStoreBase::InvokeProc, ProcParams("resolve", T("good")));
  EXPECT_EQ(*resolved, T("resolved").ToString());
  resolved->clear();
  EXPECT_EQ(MessageOf<InvalidArgumentException>(
                [&] { CallExternal(0, actor, &MetaStoreBase::InvokeProc, ProcParams("resolve", T("bad"))); }),
            "strategy refused");
  EXPECT_TRUE(resolved->empty());
}

// While a strategy is awaited the actor serves other calls, and components
// register and remove strategies at their start and stop. Three strategies
// take every key: "first" answers nothing, "second" and "third" keep our
// side. While "first" is awaited, it makes the case's calls on the actor.
enum class WhileAwaited { RegisterMany, RemoveItself, RemoveTheNext };

class MetaStoreActorStrategyWaitTest : public MetaStoreActorTest,
                                       public ::testing::WithParamInterface<WhileAwaited> {};

TEST_P(MetaStoreActorStrategyWaitTest, TheWalkAsksEveryStrategyStillRegisteredInOrder) {
  using awaited_strategy::Answer;
  using awaited_strategy::AwaitedStrategy;
  ActorRef actor = Start();
  auto script = std::make_shared<awaited_strategy::Script>();
  auto ids = std::make_shared<std::vector<uint32_t>>();
  const ConflictResolvable::KeyFilter everyKey = [](const ConstTuple&) { return true; };
  std::function<void()> during;
  switch (GetParam()) {
    case WhileAwaited::RegisterMany:
      // Enough to move the list to new storage.
      during = [this, actor, script, everyKey] {
        for (int i = 0; i < 64; ++i) {
          ActorRef late = system_.CreateActorOf(system_.GetDispatcher(), "Late" + std::to_string(i), [script] {
            return new AwaitedStrategy("late", script, Answer::Ours);
          });
          AwaitCallInCurrentActor(actor, &ConflictResolvable::RegisterResolutionStrategy, everyKey, late);
        }
      };
      break;
    case WhileAwaited::RemoveItself:
      during = [actor, ids] {
        AwaitCallInCurrentActor(actor, &ConflictResolvable::DeregisterResolutionStrategy, ids->at(0));
      };
      break;
    case WhileAwaited::RemoveTheNext:
      during = [actor, ids] {
        AwaitCallInCurrentActor(actor, &ConflictResolvable::DeregisterResolutionStrategy, ids->at(1));
      };
      break;
  }
  for (const std::string name : {"first", "second", "third"}) {
    const Answer answer = name == "first" ? Answer::Nothing : Answer::Ours;
    std::function<void()> action = name == "first" ? during : std::function<void()>();
    ActorRef strategy = system_.CreateActorOf(system_.GetDispatcher(), name, [name, script, answer, action] {
      return new AwaitedStrategy(name, script, answer, action);
    });
    ids->push_back(CallExternal(0, actor, &ConflictResolvable::RegisterResolutionStrategy, everyKey, strategy));
  }

  auto resolved = std::make_shared<std::string>();
  ServerMetaStoreVersion* version = version_.get();
  MetaStoreProcControl::Procedure resolve = [version, resolved](MetaStoreProcContext*, const ProcParams&) {
    const BoxedKeyValue ours(App("k"), Versioned("ours", Version(kNode, 1)));
    const BoxedKeyValue theirs(App("k"), Versioned("theirs", Version(2, 1)));
    std::vector<MetaStoreUpdates> resolution;
    version->Resolve({ConflictedKeyPair{ours, theirs}}, {ours}, {theirs}, 0, &resolution);
    for (const MetaStoreUpdates& set : resolution) {
      for (const MetaStoreUpdate& update : set) {
        *resolved += update.GetValue().Unbox().ToString();
      }
    }
  };
  CallExternal(0, actor, &MetaStoreProcControl::RegisterProcedure, std::string("resolve"), resolve);
  CallExternal(0, actor, &MetaStoreBase::InvokeProc, ProcParams("resolve", Tuple()));

  const std::vector<std::string> expected = GetParam() == WhileAwaited::RemoveTheNext
                                                ? std::vector<std::string>{"first", "third"}
                                                : std::vector<std::string>{"first", "second"};
  std::lock_guard<std::mutex> lock(script->mutex);
  EXPECT_EQ(script->asked, expected);
  EXPECT_EQ(*resolved, T("ours").ToString());
}

INSTANTIATE_TEST_SUITE_P(Calls, MetaStoreActorStrategyWaitTest,
                         ::testing::Values(WhileAwaited::RegisterMany, WhileAwaited::RemoveItself,
                                           WhileAwaited::RemoveTheNext));

// The original message of whatever the action throws; "" when it throws
// nothing.
std::string ErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return GetOriginalExceptionMessage(e);
  }
  return "";
}

std::shared_ptr<BasicSettings> FlushEvery(const Poco::Dynamic::Var& interval) {
  auto settings = std::make_shared<BasicSettings>();
  settings->Set("keyStore.PeriodicFlushInterval", interval);
  return settings;
}

TEST_F(MetaStoreActorTest, AClientActorServesTheStoreAndItsOwnCalls) {
  ActorRef actor = StartClient(FlushEvery(0));
  Put(actor, {"a"});
  bool more = true;
  EXPECT_EQ(Read(actor, 10, UINT64_MAX, &more), Texts({"a"}));
  const SynchronizerControl::SyncStatus status = CallExternal(0, actor, &SynchronizerControl::GetSyncStatus);
  EXPECT_EQ(status.fullSyncActive, 0);
  EXPECT_EQ(status.progressPercent, 100);
  // Nothing synchronises without a scheduler; the call still answers.
  CallExternal(0, actor, &SynchronizerControl::Synchronize);
  EXPECT_EQ(client_->GetFlushIntervalSeconds(), 0u);
  // Forwarded calls fail as the store fails them: this chain has no cache.
  EXPECT_EQ(MessageOf<NotImplementedException>([&] { CallExternal(0, actor, &MetaStoreCacheControl::DropCache); }),
            "This operation is not implemented.");
}

TEST_F(MetaStoreActorTest, StaleMetadataReachesTheRegisteredObservers) {
  ActorRef actor = StartClient(FlushEvery(0));
  // Answered after the start has ended.
  CallExternal(0, actor, &MetaStorePing::Ping);
  ActorRef observer =
      system_.CreateActorOf(system_.GetDispatcher(), "Registrar", [] { return new RegistrarActor(); });
  EXPECT_NE(notified_->listener, nullptr);
  const uint32_t id = CallExternal(0, actor, &StaleMetadata::RegisterStaleMetaObserver, observer);
  CallExternal(0, actor, &ClientMetaStoreInternal::NotifyStaleMetadata);
  EXPECT_EQ(notified_->staleAnnouncements.load(), 1);
  CallExternal(0, actor, &StaleMetadata::DeregisterStaleMetaObserver, id);
  EXPECT_EQ(MessageOf<InvalidArgumentException>(
                [&] { CallExternal(0, actor, &StaleMetadata::DeregisterStaleMetaObserver, id); }),
            "Invalid registration id");
  // The stop detaches the registry from the store.
  system_.StopActor(actor, test_support::kDeadline);
  EXPECT_EQ(notified_->listener, nullptr);
}

TEST_F(MetaStoreActorTest, TheDefaultFlushIntervalIsFiveSeconds) {
  ActorRef actor = StartClient(nullptr);
  CallExternal(0, actor, &MetaStorePing::Ping);
  EXPECT_EQ(client_->GetFlushIntervalSeconds(), 5u);
}

TEST_F(MetaStoreActorTest, AFailedClientStartLeavesTheActorServingTheStartError) {
  // The actor logs on its host's logger, named after the actor.
  LogCapture log("ClientMetaStore");
  ActorRef actor = StartClient(FlushEvery("soon"));
  // The actor answers; every store operation fails with the start error.
  CallExternal(0, actor, &MetaStorePing::Ping);
  const std::string error = ErrorOf([&] { CallExternal(0, actor, &TupleKeyStore::Flush); });
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(ErrorOf([&] { CallExternal(0, actor, &MetaStoreModTime::GetModTime); }), error);
  EXPECT_EQ(log.Count(static_cast<int>(LogLevel::kError), "Failed to start: "), 1);
  EXPECT_EQ(log.Count("Failed to start: " + error), 1);
  // The stop still succeeds over the replacement store.
  system_.StopActor(actor, test_support::kDeadline);
}

TEST_F(MetaStoreActorTest, StagesReachTheRemoteStoreThroughTheClientActor) {
  ActorRef remote =
      system_.CreateActorOf(system_.GetDispatcher(), "RemoteKeystore", [] { return new RemoteStoreActor(); });
  // Found by name at start when the host gives none.
  ActorRef actor = StartClient(FlushEvery(0));
  CallExternal(0, actor, &MetaStorePing::Ping);
  ASSERT_NE(syncClient_->adapter, nullptr);
  AwaitableSyncStoreAdapter* adapter = syncClient_->adapter;
  ClientMetaStoreActor* client = client_;

  // Awaited inside a call the actor serves, at that call's priority.
  MetaStoreProcControl::Procedure awaited = [adapter](MetaStoreProcContext* context, const ProcParams& params) {
    StageProcResult answer =
        adapter->AwaitInvokeStageProc(ProcParams(params.argument.Get(0).TextAsString(), T("x")));
    context->SetResult(T(answer.value.ToString(), std::to_string(answer.extraValue)));
  };
  CallExternal(0, actor, &MetaStoreProcControl::RegisterProcedure, std::string("awaited"), awaited);
  MetaStoreProcResult result = CallExternal(3, actor, &MetaStoreBase::InvokeProc, ProcParams("awaited", T("echo")));
  EXPECT_EQ(result.value.ToString(), T(T("x").ToString(), "3").ToString());
  EXPECT_EQ(MessageOf<InvalidArgumentException>(
                [&] { CallExternal(0, actor, &MetaStoreBase::InvokeProc, ProcParams("awaited", T("refuse"))); }),
            "remote refused");

  // Started, answered to a callback on the actor's turn: at once, and
  // through the throttler for a negative priority.
  for (const int priority : {2, -1}) {
    SCOPED_TRACE(priority);
    auto answered = std::make_shared<std::promise<std::string>>();
    MetaStoreProcControl::Procedure started = [adapter, client, answered, priority](MetaStoreProcContext*,
                                                                                    const ProcParams&) {
      adapter->InvokeStageProcAsync(static_cast<MessagePriority>(priority), ProcParams("echo", T("y")),
                                    [client, answered](FutureMessage* future) {
                                      StageProcResult answer =
                                          static_cast<Future<StageProcResult>*>(future)->Get(*client);
                                      answered->set_value(answer.value.ToString() + "@" +
                                                          std::to_string(static_cast<int64_t>(answer.extraValue)));
                                    });
    };
    const std::string name = "started" + std::to_string(priority);
    CallExternal(0, actor, &MetaStoreProcControl::RegisterProcedure, name, started);
    CallExternal(0, actor, &MetaStoreBase::InvokeProc, ProcParams(name));
    std::future<std::string> answer = answered->get_future();
    ASSERT_EQ(answer.wait_for(test_support::kDeadline), std::future_status::ready)
        << "the callback was never called";
    EXPECT_EQ(answer.get(), T("y").ToString() + "@" + std::to_string(priority));
  }
}

TEST_F(MetaStoreActorTest, ThePeriodicFlushGoesOnAfterAFailedFlush) {
  ActorRef actor = StartClient(FlushEvery(1));
  flush_->fail = true;
  // The first flush fails; the next one still comes an interval later.
  ASSERT_TRUE(flush_->AwaitFlushes(2));
  flush_->fail = false;
  ASSERT_TRUE(flush_->AwaitFlushes(3));
  EXPECT_EQ(client_->GetFlushIntervalSeconds(), 1u);
  // A flush still pending in the actor system does not hold up the stop.
  system_.StopActor(actor, test_support::kDeadline);
}

TEST(MetaStoreActorConstruction, AStoreWithoutAVersionStageIsRefused) {
  TempDir dir;
  Logger parent{"MetaStore"};
  auto lmdb =
      std::make_shared<LMDBStore>(std::make_shared<TupleComparator>(), LMDBStore::kDefaultEnvironmentFlags, nullptr);
  lmdb->Open(dir.Path() / "meta", PersistentKeyStore::ResourcePolicy::Keep);
  MetaStoreParams params;
  params.keyStore = lmdb;
  auto store = std::make_unique<MetaStore>(params);
  store->AddStage(std::make_shared<MetaStoreAdapter>(parent, lmdb, 0));
  store->LinkStages();
  EXPECT_EQ(MessageOf<NotImplementedException>([&] { MetaStoreActor actor(std::move(store), nullptr); }),
            "This operation is not implemented.");
}

}  // namespace
}  // namespace MetaStoreTest
