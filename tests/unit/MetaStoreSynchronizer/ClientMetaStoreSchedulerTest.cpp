// The client metadata-store actor's background synchronisation: the actor
// makes a real scheduler over its store's client synchroniser at start and
// hands it the synchronisation controls, its timer call and the hub
// connection's state. The actor runs on an actor system driven by the test
// thread; the hub's store sits behind an actor. Time is the test's: the
// scheduler's timer hands the requested delay to the test, which delivers
// the timer call to the actor itself. A journal on the scheduler shows what
// reached it; the real scheduler still does the work.
#include "MetaStore/MetaStore/ClientMetaStoreActor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/CallableActor.h"
#include "MetaStore/MetaStoreSynchronizer/SynchronizationScheduler.h"
#include "ThrownBy.h"
#include "ResumableTestSupport.h"
#include "ClientSyncTestSupport.h"

using ClientSyncTest::Hub;
using ClientSyncTest::LiveAppEntries;
using MetaStoreCommonTest::T;

namespace {

constexpr NodeId kNode = 1;

/// The hub's store behind an actor, as the proxy reaches it.
class HubActor final : public CallableActor<SyncStore> {
 public:
  explicit HubActor(SyncStore* hub) : hub_(hub) {}
  FetchResult FetchData(const FetchQuery& query) override { return hub_->FetchData(query); }
  ApplyDataResult ApplyData(StageKeyRangeData* data, const StageStoreTime& time) override {
    return hub_->ApplyData(data, time);
  }
  StageProcResult InvokeStageProc(const ProcParams& params) override { return hub_->InvokeStageProc(params); }

 private:
  SyncStore* hub_;
};

/// Writes each call that reaches the real scheduler into the journal, then
/// hands it on.
class JournalScheduler final : public SyncScheduler {
 public:
  JournalScheduler(std::unique_ptr<SynchronizationScheduler> real, std::vector<std::string>* journal)
      : real_(std::move(real)), journal_(journal) {}
  ~JournalScheduler() override { journal_->push_back("destroyed"); }

  void Synchronize() override {
    journal_->push_back("synchronize");
    real_->Synchronize();
  }
  void SuspendSync() override {
    journal_->push_back("suspend");
    real_->SuspendSync();
  }
  void ResumeSync() override {
    journal_->push_back("resume");
    real_->ResumeSync();
  }
  SyncStatus GetSyncStatus() const override { return real_->GetSyncStatus(); }
  void SynchronizeAndReschedule() override {
    journal_->push_back("timer run");
    real_->SynchronizeAndReschedule();
  }
  void SetEnabled(bool enabled) override {
    journal_->push_back(enabled ? "connected" : "disconnected");
    real_->SetEnabled(enabled);
  }

  bool IsResumed() const { return real_->IsResumed(); }

 private:
  std::unique_ptr<SynchronizationScheduler> real_;
  std::vector<std::string>* journal_;
};

class ClientMetaStoreSchedulerTest : public resumable_test::ManualSystemFixture {
 protected:
  void SetUp() override {
    ManualSystemFixture::SetUp();
    settings_->Set("syncInterval", uint64_t{250});
    settings_->Set("keyStore.PeriodicFlushInterval", uint32_t{0});
  }

  // The store as the client builds it, not opened: the actor opens it.
  std::unique_ptr<MetaStore> BuildStore() {
    // A file of its own for every store: one environment per file.
    lmdb_ = MetaStoreTest::OpenLmdb(dir_.Path() / ("client" + std::to_string(++storesBuilt_)),
                                    PersistentKeyStore::ResourcePolicy::Keep);
    MetaStoreParams params;
    params.keyStore = lmdb_;
    params.nodeId = kNode;
    params.settings = settings_;
    auto store = std::make_unique<MetaStore>(params);
    store->AddStage(std::make_shared<MetaStoreAdapter>(parent_, lmdb_, 0));
    store->AddStage(std::make_shared<MetaStoreIndex>(parent_));
    sync_ = std::make_shared<ClientSynchronizer>(parent_, kNode, store.get(), settings_, ClientSynchronizerParams());
    store->AddStage(sync_);
    store->AddStage(std::make_shared<ClientMetaStoreVersion>(parent_, kNode));
    store->LinkStages();
    store_ = store.get();
    return store;
  }

  SyncSchedulerFactory Factory() {
    return [this](const Logger& logger, ClientSynchronizerControl* target, std::shared_ptr<Settings> settings) {
      ++schedulersMade_;
      target_ = target;
      auto real = std::make_unique<SynchronizationScheduler>(logger, target, std::move(settings),
                                                             [this](uint64_t delay) { timers_.push_back(delay); });
      auto scheduler = std::make_unique<JournalScheduler>(std::move(real), &journal_);
      scheduler_ = scheduler.get();
      return scheduler;
    };
  }

  ActorRef StartHub(const std::string& name) {
    names_.push_back(name);
    ActorRef hub = system_->CreateActorOf(manual_, name, [this] { return new HubActor(hub_.store.get()); });
    manual_->RunUntilIdle();
    return hub;
  }

  ActorRef StartClient(ActorRef remote) {
    names_.push_back("ClientMetaStore");
    ActorRef actor = system_->CreateActorOf(manual_, "ClientMetaStore", [this, remote] {
      return new ClientMetaStoreActor(BuildStore(), settings_, remote, Factory());
    });
    manual_->RunUntilIdle();
    return actor;
  }

  // Runs one call of the actor and everything it leads to; rethrows its
  // failure.
  template <typename R, typename M, typename... Args>
  R Call(const ActorRef& actor, M method, Args&&... args) {
    auto done = MakeExternalCall(0, actor, method, std::forward<Args>(args)...);
    manual_->RunUntilIdle();
    EXPECT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    return done.get();
  }
  // The store has no cache stage, so the eviction switch that follows the
  // scheduler in these calls fails with the store's not-implemented error.
  template <typename M, typename... Args>
  void CallUpToEviction(const ActorRef& actor, M method, Args&&... args) {
    EXPECT_EQ(MessageOf<NotImplementedException>([&] { Call<void>(actor, method, std::forward<Args>(args)...); }),
              "This operation is not implemented.");
  }

  void Put(const ActorRef& actor, const std::string& key, const std::string& value) {
    auto batch = Call<std::shared_ptr<TupleWriteBatch>>(actor, &TupleKeyStore::CreateWriteBatch);
    batch->Put(T(key), T(value));
    Call<void>(actor, &TupleKeyStore::Commit, batch);
  }

  Hub hub_;
  TempDir dir_;
  Logger parent_{"MetaStore"};
  std::shared_ptr<BasicSettings> settings_ = std::make_shared<BasicSettings>();
  std::shared_ptr<LMDBStore> lmdb_;
  std::shared_ptr<ClientSynchronizer> sync_;
  int storesBuilt_ = 0;
  MetaStore* store_ = nullptr;
  int schedulersMade_ = 0;
  ClientSynchronizerControl* target_ = nullptr;
  JournalScheduler* scheduler_ = nullptr;
  std::vector<uint64_t> timers_;
  std::vector<std::string> journal_;
};

TEST_F(ClientMetaStoreSchedulerTest, TimedRunsCarryTheClientsChangesToTheHubOnTheActorsTurn) {
  ActorRef actor = StartClient(StartHub("Hub"));
  ASSERT_EQ(schedulersMade_, 1);
  // The scheduler drives the store's own synchroniser.
  EXPECT_EQ(target_, static_cast<ClientSynchronizerControl*>(store_));

  // Resumed but not connected: nothing is scheduled yet.
  CallUpToEviction(actor, &SynchronizerControl::ResumeSync);
  EXPECT_TRUE(scheduler_->IsResumed());
  EXPECT_TRUE(timers_.empty());
  CallUpToEviction(actor, &HeartbeatObserver::OnHeartbeat, true);
  EXPECT_EQ(timers_, std::vector<uint64_t>{250});

  Put(actor, "x", "1");
  EXPECT_TRUE(hub_.Entries().empty());
  // The timer call comes to the actor, which runs the pass on its turn.
  Call<void>(actor, &SyncSchedulerInternal::SynchronizeAndReschedule);
  const std::map<std::string, std::string> expected{ClientSyncTest::Entry("x", "1")};
  EXPECT_EQ(hub_.Entries(), expected);
  EXPECT_EQ(timers_, (std::vector<uint64_t>{250, 250}));

  // The status is the synchroniser's.
  const SynchronizerControl::SyncStatus status =
      Call<SynchronizerControl::SyncStatus>(actor, &SynchronizerControl::GetSyncStatus);
  EXPECT_EQ(status.progressPercent, sync_->GetSyncStatus().progressPercent);
  EXPECT_EQ(status.fullSyncActive, sync_->GetSyncStatus().fullSyncActive);

  // Disconnected: the pending timer call still runs once, nothing follows.
  CallUpToEviction(actor, &HeartbeatObserver::OnHeartbeat, false);
  Call<void>(actor, &SyncSchedulerInternal::SynchronizeAndReschedule);
  EXPECT_EQ(timers_.size(), 2u);
  EXPECT_EQ(journal_, (std::vector<std::string>{"resume", "connected", "timer run", "disconnected", "timer run"}));
}

TEST_F(ClientMetaStoreSchedulerTest, SuspendingStopsRunsAndTheStopSuspends) {
  ActorRef actor = StartClient(StartHub("Hub"));
  CallUpToEviction(actor, &SynchronizerControl::ResumeSync);
  Put(actor, "y", "2");
  // A run asked for from outside, while resumed.
  Call<void>(actor, &SynchronizerControl::Synchronize);
  EXPECT_EQ(hub_.Entries().size(), 1u);

  // The host's stop of the services suspends, as SuspendSync does.
  CallUpToEviction(actor, &MetaStoreServices::StopServices);
  EXPECT_FALSE(scheduler_->IsResumed());
  CallUpToEviction(actor, &SynchronizerControl::ResumeSync);
  CallUpToEviction(actor, &SynchronizerControl::SuspendSync);
  EXPECT_FALSE(scheduler_->IsResumed());
  EXPECT_EQ(MessageOf<InvalidStateException>([&] { Call<void>(actor, &SynchronizerControl::Synchronize); }),
            "Metadata synchronization is currently turned off");

  CallUpToEviction(actor, &SynchronizerControl::ResumeSync);
  journal_.clear();
  actor->Tell(std::make_unique<StopMessage>(0), nullptr);
  manual_->RunUntilIdle();
  // The stop suspends the scheduler and keeps it: it goes with the actor.
  EXPECT_EQ(journal_, std::vector<std::string>{"suspend"});
}

TEST_F(ClientMetaStoreSchedulerTest, ASchedulerIsMadeOnlyWithARemoteStore) {
  struct Case {
    const char* what;
    bool explicitRemote;
    bool namedRemote;
    int schedulers;
  };
  const std::vector<Case> cases = {
      {"given", true, false, 1}, {"found by name", false, true, 1}, {"none", false, false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    schedulersMade_ = 0;
    ActorRef remote;
    if (c.explicitRemote) {
      remote = StartHub("Hub");
    }
    if (c.namedRemote) {
      StartHub("RemoteKeystore");
    }
    ActorRef actor = StartClient(remote);
    EXPECT_EQ(schedulersMade_, c.schedulers);
    if (c.schedulers == 0) {
      const auto status = Call<SynchronizerControl::SyncStatus>(actor, &SynchronizerControl::GetSyncStatus);
      EXPECT_EQ(status.fullSyncActive, 0);
      EXPECT_EQ(status.progressPercent, 100);
      Call<void>(actor, &SynchronizerControl::Synchronize);
      Call<void>(actor, &SyncSchedulerInternal::SynchronizeAndReschedule);
    }
    for (const char* name : {"ClientMetaStore", "Hub", "RemoteKeystore"}) {
      if (ActorRef running = system_->GetActorRef(name)) {
        running->Tell(std::make_unique<StopMessage>(0), nullptr);
      }
    }
    manual_->RunUntilIdle();
    names_.clear();
  }
}

TEST_F(ClientMetaStoreSchedulerTest, AFailedStartDropsTheSchedulerWithTheStore) {
  // Read after the scheduler was made, the interval fails the start.
  settings_->Set("keyStore.PeriodicFlushInterval", std::string("soon"));
  ActorRef actor = StartClient(StartHub("Hub"));
  EXPECT_EQ(schedulersMade_, 1);
  EXPECT_EQ(journal_, std::vector<std::string>{"destroyed"});
  const auto status = Call<SynchronizerControl::SyncStatus>(actor, &SynchronizerControl::GetSyncStatus);
  EXPECT_EQ(status.progressPercent, 100);
  Call<void>(actor, &SynchronizerControl::Synchronize);
  Call<void>(actor, &SyncSchedulerInternal::SynchronizeAndReschedule);
  EXPECT_EQ(journal_.size(), 1u);
}

}  // namespace
