// Client stores driven by their own actors, as the client's metadata-store
// actor drives its store: the synchroniser's hub calls are actor calls to a
// hub actor that the running cycle awaits, the scheduler sends its timer
// call to its own actor, and the GC request after each cycle reaches the
// actor's MetaStoreGCControl.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <stdexcept>
#include <memory>
#include <string>

#include "Actors/ActorCall.h"
#include "Actors/CallableActor.h"
#include "MetaStore/Interface/AwaitableSyncStoreAdapter.h"
#include "MetaStore/MetaStore/MetaStoreVersion.h"
#include "MetaStore/MetaStoreSynchronizer/SynchronizationScheduler.h"
#include "ResumableTestSupport.h"
#include "ClientSyncTestSupport.h"

using ClientSyncTest::Client;
using ClientSyncTest::Entry;
using ClientSyncTest::Hub;

namespace {

/// The hub's store behind an actor, as the hub serves it.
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

/// Owns a scheduler over the client's store and lends the store its way to
/// the hub; resuming also reports the connection up. After `runLimit` timer
/// runs it reports the connection down, so that a zero interval ends.
class ClientActor final : public CallableActor<SynchronizerControl, SyncSchedulerInternal, MetaStoreGCControl>,
                          public AwaitingSyncStore {
 public:
  ClientActor(Client* client, ActorRef hub, std::shared_ptr<Settings> settings, int runLimit)
      : client_(client), hub_(std::move(hub)), settings_(std::move(settings)), runLimit_(runLimit) {}

  void OnStart() override {
    scheduler_ = std::make_unique<SynchronizationScheduler>(client_->parent, client_->store.get(), settings_);
    client_->store->SetSyncStore(this);
  }
  void OnStop() override {
    client_->store->SetSyncStore(nullptr);
    scheduler_.reset();
    CallableActor::OnStop();
  }

  void Synchronize() override { scheduler_->Synchronize(); }
  void SuspendSync() override { scheduler_->SuspendSync(); }
  void ResumeSync() override {
    runs_ = 0;
    scheduler_->ResumeSync();
    scheduler_->SetEnabled(true);
  }
  SyncStatus GetSyncStatus() const override { return scheduler_->GetSyncStatus(); }
  void SynchronizeAndReschedule() override {
    ++timerRuns;
    scheduler_->SynchronizeAndReschedule();
    if (++runs_ >= runLimit_) scheduler_->SetEnabled(false);
  }
  bool PerformGC(uint64_t limit) override {
    ++gcRequests;
    return client_->store->PerformGC(limit);
  }
  MetaStoreGCPerf GetGCPerf() const override { return client_->store->GetGCPerf(); }

  FetchResult AwaitFetchData(const FetchQuery& query) override {
    return AwaitCall(*this, GetCurrentPriority(), hub_, &SyncStore::FetchData, query);
  }
  ApplyDataResult AwaitApplyData(StageKeyRangeData* data, const StageStoreTime& time) override {
    return AwaitCall(*this, GetCurrentPriority(), hub_, &SyncStore::ApplyData, data, time);
  }
  StageProcResult AwaitInvokeStageProc(const ProcParams& params) override {
    return AwaitCall(*this, GetCurrentPriority(), hub_, &SyncStore::InvokeStageProc, params);
  }

  int timerRuns = 0;
  int gcRequests = 0;

 private:
  Client* client_;
  ActorRef hub_;
  std::shared_ptr<Settings> settings_;
  int runLimit_;
  int runs_ = 0;
  std::unique_ptr<SynchronizationScheduler> scheduler_;
};

class ClientSyncActors : public resumable_test::ManualSystemFixture {
 protected:
  void SetUp() override {
    ManualSystemFixture::SetUp();
    settings_->Set("syncInterval", uint64_t{0});
    hubActor_ = Spawn("Hub", [this] { return new HubActor(hub_.store.get()); });
    aActor_ = Spawn("A", [this] { return a_actor = new ClientActor(&a_, hubActor_, settings_, 2); });
    bActor_ = Spawn("B", [this] { return b_actor = new ClientActor(&b_, hubActor_, settings_, 2); });
  }

  ActorRef Spawn(const std::string& name, std::function<Actor*()> build) {
    names_.push_back(name);
    ActorRef actor = system_->CreateActorOf(manual_, name, [build] { return build(); });
    manual_->RunUntilIdle();
    return actor;
  }

  template <typename M, typename... Args>
  void Call(const ActorRef& actor, M method, Args&&... args) {
    auto done = MakeExternalCall(0, actor, method, std::forward<Args>(args)...);
    manual_->RunUntilIdle();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    done.get();
  }

  Hub hub_;
  Client a_{1, hub_.store.get()};
  Client b_{2, hub_.store.get()};
  std::shared_ptr<BasicSettings> settings_ = std::make_shared<BasicSettings>();
  ActorRef hubActor_;
  ActorRef aActor_;
  ActorRef bActor_;
  ClientActor* a_actor = nullptr;
  ClientActor* b_actor = nullptr;
};

TEST_F(ClientSyncActors, ScheduledCyclesCarryChangesAndEachCycleAsksItsActorToCollect) {
  a_.sync->RegisterGCFilter(&VersionSpace::IsCollectable);
  a_.Put({{"x", "1"}, {"y", "1"}});

  // A zero interval: each run sends the next timer call at once; three runs
  // (two, and the one already on its way when the connection goes down).
  Call(aActor_, &SynchronizerControl::ResumeSync);
  EXPECT_EQ(a_actor->timerRuns, 3);
  EXPECT_EQ(a_actor->gcRequests, 3);
  EXPECT_EQ(hub_.Entries(), a_.Entries());

  // A deletion, pushed by a run asked for from outside; the collection that
  // follows it removes the pushed deletion record.
  a_.Put({}, {"y"});
  ASSERT_TRUE(a_.Stored("y").has_value());  // the deletion record
  Call(aActor_, &SynchronizerControl::Synchronize);
  EXPECT_EQ(a_actor->gcRequests, 4);
  EXPECT_FALSE(a_.Stored("y").has_value());
  EXPECT_EQ(a_.store->GetGCPerf().collectedKeys, 1u);

  Call(bActor_, &SynchronizerControl::ResumeSync);
  const std::map<std::string, std::string> expected{Entry("x", "1")};
  EXPECT_EQ(b_.Entries(), expected);
  EXPECT_EQ(hub_.Entries(), expected);
  EXPECT_EQ(a_.Entries(), expected);
}

}  // namespace
