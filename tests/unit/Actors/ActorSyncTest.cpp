// The synchronisation primitives of resumable actors: every waiter parks on a
// future and is woken by a promise through the owner's mailbox, so a woken
// call runs only after the waker's call has ended or parked.
#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Actors/ActorEvent.h"
#include "Actors/Barrier.h"
#include "Actors/Mutex.h"
#include "Actors/Semaphore.h"
#include "Actors/SingleOperation.h"
#include "Actors/WaiterList.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "ResumableTestSupport.h"

namespace {

using resumable_test::ActorOf;
using resumable_test::HostOf;
using resumable_test::MakePending;
using resumable_test::ManualSystemFixture;
using resumable_test::Pending;
using resumable_test::Resolve;
using resumable_test::ResumableTestActor;
using resumable_test::RunIn;

class ActorSyncTest : public ManualSystemFixture {
 protected:
  void SetUp() override {
    ManualSystemFixture::SetUp();
    actor_ = Create("Owner");
    manual_->RunUntilIdle();
    owner_ = &ActorOf(actor_);
  }

  // Runs `call` as a call of the owner.
  void Call(std::function<void(ResumableTestActor&)> call) { RunIn(actor_, std::move(call)); }
  void Settle() { manual_->RunUntilIdle(); }

  ActorRef actor_;
  ResumableTestActor* owner_ = nullptr;
  std::vector<std::string> events_;
};

// ---- Mutex ------------------------------------------------------------------

TEST_F(ActorSyncTest, MutexLetsWaitersInStrictlyInArrivalOrder) {
  Mutex mutex(owner_);
  Pending<void> holding = MakePending<void>();
  Call([&](ResumableTestActor& self) {
    mutex.Lock();
    events_.push_back("1 holds");
    holding.future->Get(self);
    events_.push_back("1 unlocks");
    mutex.Unlock();
    events_.push_back(std::string("locked after 1: ") + (mutex.IsLocked() ? "yes" : "no"));
  });
  for (int i = 2; i <= 3; ++i) {
    Call([&, i](ResumableTestActor&) {
      mutex.Lock();
      events_.push_back(std::to_string(i) + " holds");
      mutex.Unlock();
      events_.push_back("locked after " + std::to_string(i) + ": " + (mutex.IsLocked() ? "yes" : "no"));
    });
  }
  Settle();
  EXPECT_EQ(events_, (std::vector<std::string>{"1 holds"}));
  EXPECT_TRUE(mutex.IsLocked());
  Resolve(holding, actor_);
  Settle();
  EXPECT_EQ(events_, (std::vector<std::string>{"1 holds", "1 unlocks", "locked after 1: yes", "2 holds",
                                               "locked after 2: yes", "3 holds", "locked after 3: no"}));
  EXPECT_FALSE(mutex.IsLocked());
}

TEST_F(ActorSyncTest, UnlockingAFreeMutexIsRefused) {
  Mutex mutex(owner_);
  EXPECT_THROW(mutex.Unlock(), MutexNotLockedException);
  Call([&](ResumableTestActor&) {
    mutex.Lock();
    mutex.Unlock();
    try {
      mutex.Unlock();
    } catch (const MutexNotLockedException&) {
      events_.push_back("refused");
    }
  });
  Settle();
  EXPECT_EQ(events_, (std::vector<std::string>{"refused"}));
}

TEST_F(ActorSyncTest, AWaiterOfAStoppedOwnerHandsTheMutexOnInsteadOfKeepingIt) {
  Mutex mutex(owner_);
  Pending<void> holding = MakePending<void>();
  Call([&](ResumableTestActor& self) {
    MutexLock lock(mutex);
    holding.future->Get(self);
  });
  for (int i = 2; i <= 3; ++i) {
    Call([&, i](ResumableTestActor&) {
      try {
        mutex.Lock();
        events_.push_back(std::to_string(i) + " holds");
        mutex.Unlock();
      } catch (const ActorStoppedException&) {
        events_.push_back(std::to_string(i) + " stopped");
        throw;
      }
    });
  }
  Settle();
  actor_->Tell(std::make_unique<StopMessage>(0), nullptr);
  Settle();
  Resolve(holding, actor_);
  Settle();
  EXPECT_EQ(events_, (std::vector<std::string>{"2 stopped", "3 stopped"}));
  EXPECT_FALSE(mutex.IsLocked());
  EXPECT_EQ(system_->GetActorRef("Owner"), nullptr) << "every parked call has finished";
}

TEST_F(ActorSyncTest, AMutexLockLetsGoOnEveryWayOutOnceAndHandsToTheNextWaiter) {
  Mutex mutex(owner_);
  Pending<void> holding = MakePending<void>();
  // Held across a park, then left by a throw: the waiter gets the mutex.
  Call([&](ResumableTestActor& self) {
    try {
      MutexLock lock(mutex);
      events_.push_back("1 holds");
      holding.future->Get(self);
      throw std::runtime_error("fails while holding");
    } catch (const std::runtime_error&) {
      events_.push_back(std::string("1 threw, locked: ") + (mutex.IsLocked() ? "yes" : "no"));
    }
  });
  Call([&](ResumableTestActor&) {
    MutexLock lock(mutex);
    events_.push_back("2 holds");
    // Let go early: the end of the scope must not unlock a second time,
    // which the mutex would refuse.
    lock.Unlock();
    events_.push_back(std::string("2 let go, locked: ") + (mutex.IsLocked() ? "yes" : "no"));
  });
  Settle();
  EXPECT_EQ(events_, (std::vector<std::string>{"1 holds"}));
  Resolve(holding, actor_);
  Settle();
  EXPECT_EQ(events_,
            (std::vector<std::string>{"1 holds", "1 threw, locked: yes", "2 holds", "2 let go, locked: no"}));
  EXPECT_FALSE(mutex.IsLocked());
}

// ---- Semaphore --------------------------------------------------------------

TEST_F(ActorSyncTest, ASemaphoreServesWaitersInOrderAndALargeRequestHoldsBackSmallOnes) {
  Semaphore semaphore(owner_, 3);
  Call([&](ResumableTestActor&) {
    semaphore.Acquire(3);
    events_.push_back("took 3");
  });
  Call([&](ResumableTestActor&) {
    semaphore.Acquire(2);
    events_.push_back("took 2");
  });
  Call([&](ResumableTestActor&) {
    semaphore.Acquire(1);
    events_.push_back("took 1");
  });
  Settle();
  EXPECT_EQ(semaphore.GetWaiterCount(), 2u);
  Call([&](ResumableTestActor&) { semaphore.Release(1); });
  Settle();
  EXPECT_EQ(events_, (std::vector<std::string>{"took 3"})) << "the front needs 2";
  EXPECT_EQ(semaphore.GetUnits(), 1u);
  Call([&](ResumableTestActor&) { semaphore.Release(1); });
  Settle();
  EXPECT_EQ(events_, (std::vector<std::string>{"took 3", "took 2"}));
  EXPECT_EQ(semaphore.GetUnits(), 0u) << "taken for the woken call before it ran";
  Call([&](ResumableTestActor&) { semaphore.Release(1); });
  Settle();
  EXPECT_EQ(events_, (std::vector<std::string>{"took 3", "took 2", "took 1"}));
  EXPECT_FALSE(semaphore.HasWaiters());
}

struct TryAcquireCase {
  uint64_t units;
  bool someoneWaits;
  uint64_t requested;
  bool partial;
  uint64_t taken;
};

TEST_F(ActorSyncTest, TryAcquireTakesWhatItMayWithoutWaitingOrOvertaking) {
  const TryAcquireCase cases[] = {
      {3, false, 5, true, 3},  {3, false, 5, false, 0}, {3, true, 5, true, 0},   {3, true, 1, false, 0},
      {3, false, 2, false, 2}, {0, false, 1, true, 0},  {4, false, 4, false, 4},
  };
  for (const TryAcquireCase& c : cases) {
    Semaphore semaphore(owner_, c.units);
    if (c.someoneWaits) {
      Call([&](ResumableTestActor&) { semaphore.Acquire(c.units + 1); });
      Settle();
    }
    uint64_t taken = 99;
    Call([&](ResumableTestActor&) { taken = semaphore.TryAcquire(c.requested, c.partial); });
    Settle();
    EXPECT_EQ(taken, c.taken) << c.units << " units, " << c.requested << " asked";
    EXPECT_EQ(semaphore.GetUnits(), c.units - c.taken);
    if (c.someoneWaits) {
      Call([&](ResumableTestActor&) { semaphore.Release(1); });
      Settle();
      EXPECT_FALSE(semaphore.HasWaiters());
    }
  }
}

TEST_F(ActorSyncTest, OnExhaustedRunsWheneverATakeLeavesNoUnits) {
  int exhausted = 0;
  Semaphore semaphore(owner_, 2, [&] { ++exhausted; });
  const bool partial = false;
  EXPECT_EQ(semaphore.TryAcquire(1, partial), 1u);
  EXPECT_EQ(exhausted, 0);
  EXPECT_EQ(semaphore.TryAcquire(1, partial), 1u);
  EXPECT_EQ(exhausted, 1);
  EXPECT_EQ(semaphore.TryAcquire(0, partial), 0u);
  EXPECT_EQ(exhausted, 2) << "a take of nothing with nothing free";
  semaphore.Release(2);
  EXPECT_EQ(semaphore.TryAcquire(0, partial), 0u);
  EXPECT_EQ(exhausted, 2);
  Call([&](ResumableTestActor&) { semaphore.Acquire(2); });
  Settle();
  EXPECT_EQ(exhausted, 3);
}

TEST_F(ActorSyncTest, RejectWaitingFailsEveryWaiterWithTheGivenException) {
  Semaphore semaphore(owner_, 0);
  for (int i = 0; i < 2; ++i) {
    Call([&, i](ResumableTestActor&) {
      try {
        semaphore.Acquire(1);
        events_.push_back("acquired");
      } catch (const InvalidStateException& e) {
        const bool wrapped = dynamic_cast<const ExceptionWrapperBase*>(&e) != nullptr;
        events_.push_back(std::to_string(i) + " " + GetOriginalExceptionMessage(e) + (wrapped ? " (wrapped)" : ""));
      }
    });
  }
  Settle();
  uint64_t rejected = 0;
  Call([&](ResumableTestActor&) { rejected = semaphore.RejectWaiting(InvalidStateException("closing")); });
  Settle();
  EXPECT_EQ(rejected, 2u);
  EXPECT_EQ(events_, (std::vector<std::string>{"0 closing (wrapped)", "1 closing (wrapped)"}));
  EXPECT_EQ(semaphore.GetUnits(), 0u);
}

TEST_F(ActorSyncTest, AnAcquireWithinATimeOutGivesUpWithNothingTakenAndLetsTheWaitersBehindItOn) {
  Semaphore semaphore(owner_, 1);
  Call([&](ResumableTestActor&) {
    events_.push_back(std::string("3 units: ") + (semaphore.AcquireWithin(3, 0) ? "taken" : "gave up"));
  });
  Call([&](ResumableTestActor&) {
    semaphore.Acquire(1);
    events_.push_back("1 unit taken");
  });
  Settle();
  EXPECT_EQ(events_, (std::vector<std::string>{"3 units: gave up", "1 unit taken"}));
  EXPECT_EQ(semaphore.GetUnits(), 0u);
  EXPECT_FALSE(semaphore.HasWaiters());
}

TEST_F(ActorSyncTest, AnAcquireWithinATimeOutTakesTheUnitsReleasedBeforeItsEnd) {
  Semaphore semaphore(owner_, 0);
  Call([&](ResumableTestActor&) {
    events_.push_back(std::string("2 units: ") + (semaphore.AcquireWithin(2, 3600000) ? "taken" : "gave up"));
  });
  Settle();
  EXPECT_TRUE(events_.empty());
  Call([&](ResumableTestActor&) { semaphore.Release(2); });
  Settle();
  EXPECT_EQ(events_, (std::vector<std::string>{"2 units: taken"}));
  EXPECT_EQ(semaphore.GetUnits(), 0u);
}

// ---- WaiterList -------------------------------------------------------------

TEST_F(ActorSyncTest, AWaitWithinATimeOutGivesUpAndLeavesTheListToTheWaitersBehindIt) {
  WaiterList waiters;
  Call([&](ResumableTestActor&) {
    events_.push_back(std::string("first: ") + (waiters.WaitWithin(0) ? "woken" : "gave up"));
  });
  Call([&](ResumableTestActor&) {
    waiters.Wait();
    events_.push_back("second: woken");
  });
  Settle();
  EXPECT_EQ(events_, (std::vector<std::string>{"first: gave up"}));
  // The one left is the second: a single wake-up reaches it.
  Call([&](ResumableTestActor&) { waiters.NotifyOne(); });
  Settle();
  EXPECT_EQ(events_, (std::vector<std::string>{"first: gave up", "second: woken"}));
}

TEST_F(ActorSyncTest, AWaitWithinATimeOutIsWokenByANotificationBeforeItsEnd) {
  WaiterList waiters;
  Call([&](ResumableTestActor&) {
    events_.push_back(std::string("waiter: ") + (waiters.WaitWithin(3600000) ? "woken" : "gave up"));
  });
  Settle();
  EXPECT_TRUE(events_.empty());
  Call([&](ResumableTestActor&) { waiters.NotifyAll(); });
  Settle();
  EXPECT_EQ(events_, (std::vector<std::string>{"waiter: woken"}));
}

// ---- Barrier ----------------------------------------------------------------

TEST_F(ActorSyncTest, ABarrierWaitsForEveryTicketOpenedBeforeIt) {
  Barrier barrier(owner_);
  uint64_t first = 0;
  uint64_t second = 0;
  Call([&](ResumableTestActor&) {
    first = barrier.Enter();
    second = barrier.Enter();
  });
  Call([&](ResumableTestActor&) {
    barrier.Await();
    events_.push_back("passed");
  });
  Settle();
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 2u);
  uint64_t third = 0;
  Call([&](ResumableTestActor&) {
    third = barrier.Enter();  // opened after the wait began: not waited for
    barrier.Release(second);
  });
  Settle();
  EXPECT_TRUE(events_.empty()) << "ticket 1 is still open";
  Call([&](ResumableTestActor&) { barrier.Release(first); });
  Settle();
  EXPECT_EQ(events_, (std::vector<std::string>{"passed"}));
  EXPECT_EQ(barrier.GetOpenCount(), 1u);
  Call([&](ResumableTestActor&) {
    barrier.Release(third);
    barrier.Release(third);  // a second release changes nothing
  });
  Settle();
  EXPECT_EQ(barrier.GetOpenCount(), 0u);
}

TEST_F(ActorSyncTest, ABarrierWithoutOpenTicketsPassesAndEqualMarksShareOneEvent) {
  Barrier barrier(owner_);
  Call([&](ResumableTestActor&) {
    barrier.Await();
    events_.push_back("passed at once");
  });
  Settle();
  EXPECT_EQ(events_, (std::vector<std::string>{"passed at once"}));
  EXPECT_EQ(HostOf(actor_).GetSuspendedCount(), 0u);

  uint64_t ticket = 0;
  Call([&](ResumableTestActor&) { ticket = barrier.Enter(); });
  for (int i = 0; i < 2; ++i) {
    Call([&, i](ResumableTestActor&) {
      barrier.Await();
      events_.push_back("waiter " + std::to_string(i));
    });
  }
  Settle();
  EXPECT_EQ(barrier.GetWaiterCount(), 1u);
  Call([&](ResumableTestActor&) { barrier.Release(ticket); });
  Settle();
  EXPECT_EQ(events_, (std::vector<std::string>{"passed at once", "waiter 0", "waiter 1"}));
}

TEST_F(ActorSyncTest, AFailedBarrierFailsItsWaitersAndForgetsItsTickets) {
  Barrier barrier(owner_);
  uint64_t ticket = 0;
  Call([&](ResumableTestActor&) { ticket = barrier.Enter(); });
  Call([&](ResumableTestActor&) {
    try {
      barrier.Await();
      events_.push_back("passed");
    } catch (const std::runtime_error& e) {
      events_.push_back(e.what());
    }
  });
  Settle();
  Call([&](ResumableTestActor&) { barrier.Fail(std::make_exception_ptr(std::runtime_error("broken"))); });
  Settle();
  EXPECT_EQ(events_, (std::vector<std::string>{"broken"}));
  EXPECT_EQ(barrier.GetOpenCount(), 0u);
  EXPECT_EQ(barrier.GetWaiterCount(), 0u);
  Call([&](ResumableTestActor&) {
    barrier.Release(ticket);  // the operation ends after the failure
    barrier.Await();
    events_.push_back("passes again");
  });
  Settle();
  EXPECT_EQ(events_, (std::vector<std::string>{"broken", "passes again"}));
}

// ---- SingleOperation --------------------------------------------------------

TEST_F(ActorSyncTest, StoppingASingleOperationRejectsTheWaitingAndWaitsForTheRunning) {
  SingleOperation operation(owner_);
  Call([&](ResumableTestActor&) {
    operation.Stop();
    events_.push_back("idle stop returned");
  });
  Settle();
  EXPECT_EQ(events_, (std::vector<std::string>{"idle stop returned"}));
  events_.clear();

  Pending<void> working = MakePending<void>();
  Call([&](ResumableTestActor& self) {
    operation.AwaitBegin();
    events_.push_back("running");
    working.future->Get(self);
    events_.push_back("ends");
    operation.End();
  });
  for (int i = 1; i <= 2; ++i) {
    Call([&, i](ResumableTestActor&) {
      try {
        operation.AwaitBegin();
        events_.push_back("waiter ran");
        operation.End();
      } catch (const InvalidStateException& e) {
        events_.push_back(std::to_string(i) + ": " + GetOriginalExceptionMessage(e));
      }
    });
  }
  Settle();
  EXPECT_TRUE(operation.IsRunning());
  Call([&](ResumableTestActor&) {
    operation.Stop();
    events_.push_back("stop returned");
  });
  Call([&](ResumableTestActor&) {
    try {
      operation.AwaitBegin();
    } catch (const InvalidStateException& e) {
      events_.push_back(std::string("late: ") + GetOriginalExceptionMessage(e));
    }
  });
  Settle();
  EXPECT_TRUE(operation.IsStopping());
  Resolve(working, actor_);
  Settle();
  // The late call was queued before the rejections, which the stop tells.
  EXPECT_EQ(events_, (std::vector<std::string>{"running", "late: Operation stopping.", "1: Operation stopping.",
                                               "2: Operation stopping.", "ends", "stop returned"}));
  EXPECT_FALSE(operation.IsStopping());
  EXPECT_FALSE(operation.IsRunning());
}

// ---- ActorEvent -------------------------------------------------------------

TEST_F(ActorSyncTest, AnEventThatHappenedReturnsAtOnceOrRethrowsItsError) {
  ActorEvent happened(owner_, true);
  ActorEvent failed(owner_, false);
  failed.Fail(std::make_exception_ptr(std::runtime_error("no luck")));
  Call([&](ResumableTestActor&) {
    happened.Await();
    events_.push_back("happened");
    try {
      failed.Await();
    } catch (const std::runtime_error& e) {
      events_.push_back(e.what());
    }
  });
  Settle();
  EXPECT_EQ(events_, (std::vector<std::string>{"happened", "no luck"}));
  EXPECT_EQ(HostOf(actor_).GetSuspendedCount(), 0u) << "neither wait parked";
}

TEST_F(ActorSyncTest, SettingAnEventWakesItsWaitersOldestFirstAfterTheSettingCall) {
  ActorEvent event(owner_, false);
  for (int i = 0; i < 3; ++i) {
    Call([&, i](ResumableTestActor&) {
      event.Await();
      events_.push_back("waiter " + std::to_string(i));
    });
  }
  Settle();
  EXPECT_EQ(event.GetWaiterCount(), 3u);
  Call([&](ResumableTestActor&) {
    event.Set();
    events_.push_back("setter done");
  });
  Settle();
  EXPECT_EQ(events_, (std::vector<std::string>{"setter done", "waiter 0", "waiter 1", "waiter 2"}));
}

TEST_F(ActorSyncTest, FailingAnEventFailsEveryWaiter) {
  ActorEvent event(owner_, false);
  for (int i = 0; i < 2; ++i) {
    Call([&](ResumableTestActor&) {
      try {
        event.Await();
      } catch (const std::logic_error& e) {
        events_.push_back(e.what());
      }
    });
  }
  Settle();
  Call([&](ResumableTestActor&) { event.Fail(std::make_exception_ptr(std::logic_error("off"))); });
  Settle();
  EXPECT_EQ(events_, (std::vector<std::string>{"off", "off"}));
  EXPECT_TRUE(event.IsSet());
}

TEST_F(ActorSyncTest, AResetEventMakesTheNextWaiterWaitForTheNextSet) {
  ActorEvent event(owner_, false);
  event.Fail(std::make_exception_ptr(std::runtime_error("first time")));
  event.Reset();
  EXPECT_FALSE(event.IsSet());
  EXPECT_EQ(event.GetError(), nullptr);
  Call([&](ResumableTestActor&) {
    event.Await();
    events_.push_back("woken");
  });
  Settle();
  EXPECT_EQ(events_, std::vector<std::string>{}) << "the waiter parks again";
  Call([&](ResumableTestActor&) { event.Set(); });
  Settle();
  EXPECT_EQ(events_, std::vector<std::string>{"woken"});
}

TEST_F(ActorSyncTest, MakeFutureGivesADeliveredOutcomeOfTheEvent) {
  ActorEvent done(owner_, true);
  ActorEvent failed(owner_, false);
  failed.Fail(std::make_exception_ptr(std::runtime_error("failed event")));
  ActorEvent later(owner_, false);
  Call([&](ResumableTestActor& self) {
    auto ok = std::static_pointer_cast<Future<void>>(done.MakeFuture());
    auto bad = std::static_pointer_cast<Future<void>>(failed.MakeFuture());
    auto pending = std::static_pointer_cast<Future<void>>(later.MakeFuture());
    ok->Get(self);
    events_.push_back("done");
    try {
      bad->Get(self);
    } catch (const std::runtime_error& e) {
      events_.push_back(e.what());
    }
    pending->Get(self);
    events_.push_back("later");
  });
  Settle();
  EXPECT_EQ(events_, (std::vector<std::string>{"done", "failed event"}));
  Call([&](ResumableTestActor&) { later.Set(); });
  Settle();
  EXPECT_EQ(events_, (std::vector<std::string>{"done", "failed event", "later"}));
}

TEST_F(ActorSyncTest, ThePrimitivesTakeTheCurrentActorInsideACall) {
  EXPECT_THROW(Semaphore(1), InternalErrorException);
  EXPECT_THROW(SingleOperation(), InternalErrorException);
  EXPECT_THROW(ActorEvent(false), InternalErrorException);
  ResumableActor* eventOwner = nullptr;
  Call([&](ResumableTestActor&) { eventOwner = ActorEvent(false).GetOwner(); });
  Settle();
  EXPECT_EQ(eventOwner, owner_);
}

}  // namespace
