// The synchronisation scheduler inside a resumable actor, driving a real
// client store against a hub store. Time is the test's: the timer hands the
// requested delay to the test, which delivers the timer call itself; a run
// is held in the middle by an actor event that the hub link waits on.
#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Actors/ActorEvent.h"
#include "Common/ExceptionWrapper.h"
#include "LogCapture.h"
#include "MetaStore/MetaStoreSynchronizer/SynchronizationScheduler.h"
#include "ResumableTestSupport.h"
#include "ClientSyncTestSupport.h"

using ClientSyncTest::Client;
using ClientSyncTest::Hub;
using resumable_test::ResumableTestActor;
using resumable_test::RunIn;

namespace {

class SynchronizationSchedulerTest : public resumable_test::ManualSystemFixture {
 protected:
  void SetUp() override {
    ManualSystemFixture::SetUp();
    actor_ = Create("MetaStore");
    settings_->Set("syncInterval", uint64_t{250});
    // While a gate is set, every hub call of the client waits for it.
    client_.link.before = [this](const std::string&) {
      journal_.push_back("hub call");
      if (gate_ != nullptr) {
        gate_->Await();
      }
    };
    InActor([this] {
      scheduler_ = std::make_unique<SynchronizationScheduler>(client_.parent, client_.store.get(), settings_,
                                                              [this](uint64_t delay) { timers_.push_back(delay); });
    });
  }

  void TearDown() override {
    InActor([this] {
      scheduler_.reset();
      gate_.reset();
    });
    ManualSystemFixture::TearDown();
  }

  // Runs `work` as a call of the actor and everything it leads to; returns
  // whether the call finished (a call may stay parked).
  bool InActor(std::function<void()> work, std::exception_ptr* failure = nullptr) {
    auto finished = std::make_shared<bool>(false);
    RunIn(actor_, [work, finished, failure](ResumableTestActor&) {
      try {
        work();
      } catch (...) {
        if (failure == nullptr) {
          throw;
        }
        *failure = std::current_exception();
      }
      *finished = true;
    });
    manual_->RunUntilIdle();
    return *finished;
  }

  void Deliver() {
    InActor([this] { scheduler_->SynchronizeAndReschedule(); });
  }

  void CloseGate() {
    InActor([this] { gate_ = std::make_unique<ActorEvent>(false); });
  }
  void OpenGate() {
    InActor([this] {
      gate_->Set();
      gate_.reset();
    });
  }

  Hub hub_;
  Client client_{1, hub_.store.get()};
  std::shared_ptr<BasicSettings> settings_ = std::make_shared<BasicSettings>();
  ActorRef actor_;
  std::unique_ptr<SynchronizationScheduler> scheduler_;
  std::unique_ptr<ActorEvent> gate_;
  std::vector<uint64_t> timers_;
  std::vector<std::string> journal_;
};

TEST_F(SynchronizationSchedulerTest, NothingIsScheduledUntilResumedAndConnected) {
  InActor([this] { scheduler_->SetEnabled(true); });
  EXPECT_TRUE(timers_.empty());
  InActor([this] { scheduler_->SetEnabled(false); });
  InActor([this] { scheduler_->ResumeSync(); });
  EXPECT_TRUE(timers_.empty());
  InActor([this] { scheduler_->SetEnabled(true); });
  EXPECT_EQ(timers_, std::vector<uint64_t>{250});
  // Reported again, the connection schedules nothing more.
  InActor([this] { scheduler_->SetEnabled(true); });
  EXPECT_EQ(timers_.size(), 1u);
}

TEST_F(SynchronizationSchedulerTest, EachTimerRunSchedulesTheNextWithTheIntervalReadAnew) {
  InActor([this] {
    scheduler_->ResumeSync();
    scheduler_->SetEnabled(true);
  });
  client_.Put({{"x", "1"}});
  settings_->Set("syncInterval", uint64_t{40});
  Deliver();
  EXPECT_EQ(hub_.Entries(), client_.Entries());
  // The next call is asked for only once the run has ended.
  EXPECT_EQ(timers_, (std::vector<uint64_t>{250, 40}));

  // A failing run is logged and followed by the next one all the same.
  LogCapture log("MetaStore");
  client_.Put({{"y", "1"}});
  client_.link.online = false;
  Deliver();
  EXPECT_EQ(log.Count(4, "Synchronization failed: The hub did not answer"), 1) << log.Joined();
  EXPECT_EQ(timers_.size(), 3u);
  client_.link.online = true;
  Deliver();
  EXPECT_EQ(hub_.Entries(), client_.Entries());
  EXPECT_EQ(timers_.size(), 4u);

  // Without the connection the call on its way still runs once; nothing
  // follows it.
  InActor([this] { scheduler_->SetEnabled(false); });
  client_.Put({{"z", "1"}});
  Deliver();
  EXPECT_EQ(hub_.Entries(), client_.Entries());
  EXPECT_EQ(timers_.size(), 4u);
  EXPECT_FALSE(scheduler_->IsScheduled());
}

TEST_F(SynchronizationSchedulerTest, SynchronizeRunsWhileResumedWhateverTheConnection) {
  std::exception_ptr failure;
  InActor([this] { scheduler_->Synchronize(); }, &failure);
  ASSERT_TRUE(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const InvalidStateException& refused) {
    EXPECT_NE(std::string(refused.what()).find("What: Metadata synchronization is currently turned off"),
              std::string::npos);
  }
  client_.Put({{"x", "1"}});
  InActor([this] {
    scheduler_->ResumeSync();
    scheduler_->Synchronize();
  });
  EXPECT_EQ(hub_.Entries(), client_.Entries());
  // Disconnected: nothing scheduled, and the status is the store's.
  EXPECT_TRUE(timers_.empty());
  SynchronizerControl::SyncStatus status;
  InActor([&] { status = scheduler_->GetSyncStatus(); });
  EXPECT_EQ(status.progressPercent, client_.store->GetSyncStatus().progressPercent);
}

TEST_F(SynchronizationSchedulerTest, RunsNeverOverlap) {
  InActor([this] { scheduler_->ResumeSync(); });
  CloseGate();
  EXPECT_FALSE(InActor([this] {
    scheduler_->Synchronize();
    journal_.push_back("first done");
  }));
  EXPECT_TRUE(scheduler_->IsInProgress());
  EXPECT_FALSE(InActor([this] {
    scheduler_->Synchronize();
    journal_.push_back("second done");
  }));
  // The second waits for the first: one hub call so far.
  EXPECT_EQ(journal_, std::vector<std::string>{"hub call"});
  OpenGate();
  ASSERT_GE(journal_.size(), 3u);
  const auto firstDone = std::find(journal_.begin(), journal_.end(), "first done");
  ASSERT_NE(firstDone, journal_.end());
  EXPECT_EQ(*(firstDone + 1), "hub call");
  EXPECT_EQ(journal_.back(), "second done");
  EXPECT_FALSE(scheduler_->IsInProgress());
}

TEST_F(SynchronizationSchedulerTest, SuspendInterruptsARunAndWaitsForItWhileConnected) {
  InActor([this] {
    scheduler_->ResumeSync();
    scheduler_->SetEnabled(true);
  });
  client_.Put({{"x", "1"}});
  CloseGate();
  EXPECT_FALSE(InActor([this] { scheduler_->SynchronizeAndReschedule(); }));
  EXPECT_FALSE(InActor([this] {
    scheduler_->SuspendSync();
    journal_.push_back("suspended");
  }));
  EXPECT_EQ(journal_, std::vector<std::string>{"hub call"});
  OpenGate();
  // The run stopped at its next check: nothing was pushed, nothing more
  // scheduled.
  EXPECT_EQ(journal_.back(), "suspended");
  EXPECT_TRUE(hub_.Entries().empty());
  EXPECT_EQ(timers_.size(), 1u);
  EXPECT_FALSE(scheduler_->IsScheduled());

  // Resumed, exactly one call is scheduled; the store goes on where it was.
  InActor([this] { scheduler_->ResumeSync(); });
  EXPECT_EQ(timers_.size(), 2u);
  Deliver();
  EXPECT_EQ(hub_.Entries(), client_.Entries());
}

TEST_F(SynchronizationSchedulerTest, ASuspendThatMeetsAResumeAnswersOnceTheRunEnds) {
  InActor([this] {
    scheduler_->ResumeSync();
    scheduler_->SetEnabled(true);
  });
  client_.Put({{"x", "1"}});
  CloseGate();
  EXPECT_FALSE(InActor([this] { scheduler_->SynchronizeAndReschedule(); }));
  EXPECT_FALSE(InActor([this] {
    scheduler_->SuspendSync();
    journal_.push_back("suspended");
  }));
  // Resumed while the suspender still waits for the run.
  EXPECT_TRUE(InActor([this] { scheduler_->ResumeSync(); }));
  EXPECT_TRUE(scheduler_->IsResumed());
  OpenGate();
  EXPECT_FALSE(scheduler_->IsInProgress());
  EXPECT_NE(std::find(journal_.begin(), journal_.end(), "suspended"), journal_.end())
      << "the suspender still waits after the run ended";
  // The resume holds: the next timer call synchronises.
  Deliver();
  EXPECT_EQ(hub_.Entries(), client_.Entries());
}

TEST_F(SynchronizationSchedulerTest, SuspendWithoutTheConnectionDoesNotWait) {
  InActor([this] { scheduler_->ResumeSync(); });
  CloseGate();
  EXPECT_FALSE(InActor([this] { scheduler_->Synchronize(); }));
  EXPECT_TRUE(InActor([this] { scheduler_->SuspendSync(); }));
  EXPECT_FALSE(scheduler_->IsResumed());
  OpenGate();
  EXPECT_FALSE(scheduler_->IsInProgress());
}

TEST_F(SynchronizationSchedulerTest, ResumeRightAfterSuspendKeepsOneTimerCall) {
  LogCapture log("MetaStore");
  InActor([this] {
    scheduler_->ResumeSync();
    scheduler_->SetEnabled(true);
    scheduler_->SuspendSync();
    scheduler_->SuspendSync();
    scheduler_->ResumeSync();
    scheduler_->ResumeSync();
  });
  EXPECT_EQ(timers_.size(), 1u);
  EXPECT_EQ(log.Count("Suspending sync..."), 1);
  EXPECT_EQ(log.Count("Sync suspended."), 1);
  EXPECT_EQ(log.Count("Sync resumed."), 2);
  // A timer call that finds the scheduler suspended fails its run quietly
  // and schedules nothing.
  InActor([this] { scheduler_->SuspendSync(); });
  Deliver();
  EXPECT_EQ(timers_.size(), 1u);
  EXPECT_FALSE(scheduler_->IsScheduled());
}

TEST(SynchronizationSchedulerOutsideAnActor, CannotBeMade) {
  Logger logger("MetaStore");
  EXPECT_THROW(SynchronizationScheduler(logger, nullptr, nullptr), InternalErrorException);
}

}  // namespace
