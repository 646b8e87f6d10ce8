/*
 * Checks how CachePagePools divides the free pages of a cache data file among available pages, a
 * read reserve and a write reserve. The tests open the pools at a known size, take pages out to
 * create a shortage, then reserve, release, grow or shrink, and compare the free units that
 * remain. A stub in place of the write-back decides whether a writer that is short of pages waits
 * or fails. Calls that have to wait run as actor tasks through Call, and their outcome is read
 * from recorded events once Settle has drained the manually driven system. Page counts are
 * compared after failures too, because an abandoned request must hand back what it had already
 * taken.
 */
#include "BlockStore/DataCache/CachePagePools.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Common/Exceptions.h"
#include "LogCapture.h"
#include "ResumableTestSupport.h"
#include "ThrownBy.h"

namespace {

using BlockStore::CachePagePools;
using resumable_test::ActorOf;
using resumable_test::ManualSystemFixture;
using resumable_test::ResumableTestActor;
using resumable_test::RunIn;

// Second argument of the TryAcquire calls that set up a shortage. Each of those calls is compared
// with the full count, so a partial take fails the test at once instead of skewing later numbers.
constexpr bool kWhole = false;

// The write-back and size control as the reservations see them.
class WriteBack : public BlockStore::PageReservationContext {
 public:
  // With updates off, or with a request limit of 0, no write-back pass can free pages. The pools
  // then schedule none, and a writer that is short fails if the file is also at its configured
  // size.
  bool AreBackendWritesEnabled() const override { return enabled; }
  uint32_t GetMaxUpdateRequests() const override { return limit; }
  // Only counts the passes asked for. No page comes free by itself, so a test has to call
  // ReleasePages to let a waiter go on.
  void ScheduleImmediateUpdates() override { ++passes; }
  bool IsAtConfiguredSize() const override { return atSize; }
  uint64_t GetPinnedPageCount() const override { return pinned; }
  bool IsGrowthRefusedForSpace() const override { return growthRefused; }

  bool enabled = true;
  bool growthRefused = false;
  uint32_t limit = 4;
  // False means the data file can still grow, so a writer that is short waits even when the
  // write-back is offline.
  bool atSize = false;
  int passes = 0;
  uint64_t pinned = 0;
};

class CachePagePoolsTest : public ManualSystemFixture {
 protected:
  void SetUp() override {
    ManualSystemFixture::SetUp();
    actor_ = Create("Cache");
    Settle();
  }

  // Opens the pools of a data file whose pages are all free.
  void Open(uint64_t pages) {
    pools_.Open(&ActorOf(actor_), pages, pages, [this] { ++emptied_; });
  }
  // Runs the call as a task of the actor, where it may suspend. Lambdas passed here capture test
  // locals by reference, so the test must settle the system before those locals go out of scope.
  void Call(std::function<void()> call) {
    RunIn(actor_, [call = std::move(call)](ResumableTestActor&) { call(); });
  }
  // Runs queued work until none is left. If events_ is still empty afterwards, the call is really
  // waiting and not merely unscheduled.
  void Settle() { manual_->RunUntilIdle(); }

  // Takes pages out of the pools so that these many stay free.
  void LeaveFree(uint64_t available, uint64_t read, uint64_t write) {
    // The amount taken is computed from the free units but checked against the total, so this
    // helper works only on full pools, for example straight after Open. ASSERT_EQ leaves only this
    // helper on failure, not the calling test.
    ASSERT_EQ(pools_.AvailablePages().TryAcquire(pools_.AvailablePages().GetUnits() - available, kWhole),
              pools_.GetAvailablePagesTotal() - available);
    ASSERT_EQ(pools_.ReadReserve().TryAcquire(pools_.ReadReserve().GetUnits() - read, kWhole),
              pools_.GetReadReserveTotal() - read);
    ASSERT_EQ(pools_.WriteReserve().TryAcquire(pools_.WriteReserve().GetUnits() - write, kWhole),
              pools_.GetWriteReserveTotal() - write);
  }

  // Free units in the order available, read, write, which is the order of the expected vectors
  // throughout.
  std::vector<uint64_t> Units() {
    return {pools_.AvailablePages().GetUnits(), pools_.ReadReserve().GetUnits(), pools_.WriteReserve().GetUnits()};
  }

  ActorRef actor_;
  // Declared before pools_, which is constructed with it. Tests change its fields in place, and
  // the pools see the new values on their next query.
  WriteBack writeBack_;
  CachePagePools pools_{writeBack_};
  int emptied_ = 0;
  std::vector<std::string> events_;
};

TEST(CachePagePoolsSplit, ReservesAreATenthOfThePagesAndAtLeastOne) {
  struct Case {
    uint64_t pages;
    uint64_t reserve;
  };
  // The tenth is rounded down, so 19 pages give 1 and 25 give 2. The floor of 1 matters below 10
  // pages: 3 pages still leave one for each pool.
  const Case cases[] = {{19, 1}, {20, 2}, {1000, 100}, {1, 1}, {3, 1}, {25, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pages);
    EXPECT_EQ(CachePagePools::ReserveTarget(c.pages), c.reserve);
  }
}

TEST_F(CachePagePoolsTest, TheTotalsAddUpToThePageCount) {
  Open(1000);
  // Each reserve gets 1000 / 10 = 100 pages, and available pages get the remaining 1000 - 2 * 100
  // = 800.
  EXPECT_EQ(pools_.GetAvailablePagesTotal(), 800u);
  EXPECT_EQ(pools_.GetReadReserveTotal(), 100u);
  EXPECT_EQ(pools_.GetWriteReserveTotal(), 100u);
  EXPECT_EQ(Units(), (std::vector<uint64_t>{800, 100, 100}));
}

TEST_F(CachePagePoolsTest, PagesInUseAtOpenAreMissingFromAvailablePagesFirst) {
  pools_.Open(&ActorOf(actor_), 1000, 150, {});
  // Only 150 of the 1000 pages are free. The read reserve is filled first with 100, the write
  // reserve gets the last 50, and available pages start at 0. The totals keep their nominal sizes.
  EXPECT_EQ(Units(), (std::vector<uint64_t>{0, 100, 50}));
  EXPECT_EQ(pools_.GetAvailablePagesTotal(), 800u);
}

TEST_F(CachePagePoolsTest, ReleasedPagesTopUpTheReservesBeforeAvailablePages) {
  Open(1000);
  LeaveFree(795, 97, 100);
  pools_.ReleasePages(5);
  // The read reserve lacks 3 of its 100 pages, so 3 of the 5 go there and 2 raise available pages
  // from 795 to 797.
  EXPECT_EQ(Units(), (std::vector<uint64_t>{797, 100, 100}));
  pools_.ReleasePages(0);
  EXPECT_EQ(Units(), (std::vector<uint64_t>{797, 100, 100}));
}

TEST_F(CachePagePoolsTest, APriorityWaitIsServedBeforeTheReserves) {
  Open(1000);
  LeaveFree(0, 97, 100);
  Call([&] {
    pools_.AwaitAcquireWithPriority(pools_.AvailablePages(), 4);
    events_.push_back("shrink took 4");
  });
  Settle();
  EXPECT_TRUE(events_.empty());
  Call([&] { pools_.ReleasePages(5); });
  Settle();
  EXPECT_EQ(events_, (std::vector<std::string>{"shrink took 4"}));
  // Of the 5 released pages the priority wait takes its 4 first. The last one goes to the read
  // reserve, 97 + 1 = 98, and available pages stay at 0.
  EXPECT_EQ(Units(), (std::vector<uint64_t>{0, 98, 100}));
  // The wait is over: released pages take the ordinary way again.
  pools_.ReleasePages(5);
  EXPECT_EQ(Units(), (std::vector<uint64_t>{3, 100, 100}));
}

struct TryCase {
  std::string label;
  uint64_t available;
  uint64_t read;
  bool writesEnabled;
  uint64_t requested;
  uint64_t reserved;
  // A refused read can change the split although it reserves nothing. With 6 available and 3 in
  // the reserve, a request for 10 takes the 6 and finds the reserve short of the other 4. The 6
  // come back by way of the reserves, so the read reserve ends at 3 + 6 = 9 and available pages at
  // 0.
  std::vector<uint64_t> after;  // available, read, write units
  // A pass is requested only when the read is refused and the write-back is able to run.
  int passes;
};

TEST_F(CachePagePoolsTest, AReadTakesAvailablePagesAndTheShortfallFromItsReserveOrNothing) {
  const std::vector<TryCase> cases = {
      {"ShortfallMissing", 6, 3, true, 10, 0, {0, 9, 100}, 1},
      {"ShortfallMissingWithoutWriteBack", 6, 3, false, 10, 0, {0, 9, 100}, 0},
      {"ShortfallInTheReserve", 6, 4, true, 10, 10, {0, 0, 100}, 0},
      {"AllAvailable", 12, 4, true, 10, 10, {2, 4, 100}, 0},
      {"NothingAvailable", 0, 10, true, 10, 10, {0, 0, 100}, 0},
  };
  for (const TryCase& c : cases) {
    SCOPED_TRACE(c.label);
    CachePagePools pools(writeBack_);
    pools.Open(&ActorOf(actor_), 1000, 1000, {});
    ASSERT_EQ(pools.AvailablePages().TryAcquire(800 - c.available, kWhole), 800 - c.available);
    ASSERT_EQ(pools.ReadReserve().TryAcquire(100 - c.read, kWhole), 100 - c.read);
    writeBack_.enabled = c.writesEnabled;
    // The stub is shared by the cases while the pools are new for each, so the counter has to be
    // reset here.
    writeBack_.passes = 0;
    EXPECT_EQ(pools.TryReservePages(c.requested), c.reserved);
    EXPECT_EQ((std::vector<uint64_t>{pools.AvailablePages().GetUnits(), pools.ReadReserve().GetUnits(),
                                     pools.WriteReserve().GetUnits()}),
              c.after);
    EXPECT_EQ(writeBack_.passes, c.passes);
  }
}

TEST_F(CachePagePoolsTest, PinningTakesOnlyWholeRunsOfAvailablePages) {
  Open(1000);
  LeaveFree(6, 100, 100);
  // Unlike TryReservePages, this never draws on the read reserve: 6 free pages cannot serve 10
  // even with 100 in reserve, and the refused try leaves the counts unchanged.
  EXPECT_EQ(pools_.TryReserveAvailablePages(10), 0u);
  EXPECT_EQ(Units(), (std::vector<uint64_t>{6, 100, 100}));
  EXPECT_EQ(pools_.TryReserveAvailablePages(6), 6u);
  EXPECT_EQ(Units(), (std::vector<uint64_t>{0, 100, 100}));
  // The callback given to Open fires when the last available page is taken. The refused try before
  // it did not fire it.
  EXPECT_EQ(emptied_, 1) << "the take left availablePages at 0";
}

TEST_F(CachePagePoolsTest, NoBlocksReserveNothing) {
  Open(1000);
  // Limit 0 at the configured size is the state in which a writer that is short of pages fails. A
  // request for 0 pages must return 0 even then.
  writeBack_.limit = 0;
  writeBack_.atSize = true;
  EXPECT_EQ(CachePagePools::CalculateRequiredPages(7, 7, 1000), 0u);
  EXPECT_EQ(pools_.TryReservePages(0), 0u);
  EXPECT_EQ(pools_.TryReserveAvailablePages(0), 0u);
  EXPECT_EQ(pools_.AwaitReserveWritePages(0), 0u);
  EXPECT_EQ(Units(), (std::vector<uint64_t>{800, 100, 100}));
}

TEST(CachePagePoolsSize, ARequestLargerThanTheDataFileIsRefused) {
  // The bound is inclusive: a request may use all 1000 pages, and 1001 is the first count refused.
  EXPECT_EQ(CachePagePools::CalculateRequiredPages(0, 1000, 1000), 1000u);
  ExpectWrapped<InvalidArgumentException>([] { CachePagePools::CalculateRequiredPages(0, 1001, 1000); },
                                          "The request is too big to fit in the cache.");
  // end below start wraps around in 32 bits: far too big.
  EXPECT_THROW(CachePagePools::CalculateRequiredPages(10, 5, 1000), InvalidArgumentException);
}

struct OfflineCase {
  std::string label;
  uint32_t limit;
  bool enabled;
  std::string message;
  uint8_t flag;
};

TEST_F(CachePagePoolsTest, AWriterOfAFullOfflineCacheFailsAndGivesItsPagesBack) {
  // A limit of 0 outranks the disabled flag: when both apply, the writer reports the inaccessible
  // object store.
  const std::vector<OfflineCase> cases = {
      {"ObjectStoreNotAccessible", 0, true, "Object store is not accessible.", 1},
      {"NotAccessibleAndDisabled", 0, false, "Object store is not accessible.", 1},
      {"WriteBackDisabled", 4, false, "Offline mode - cache full!", 1},
  };
  Open(1000);
  // A writer of 5 pages takes the 2 available ones and is 3 short, with nothing in the write
  // reserve to cover them.
  LeaveFree(2, 100, 0);
  // The file cannot grow and the write-back cannot free pages, so waiting would be pointless. The
  // call throws at once, which is why it needs no actor task here.
  writeBack_.atSize = true;
  for (const OfflineCase& c : cases) {
    SCOPED_TRACE(c.label);
    writeBack_.limit = c.limit;
    writeBack_.enabled = c.enabled;
    const Thrown thrown = ThrownBy<ObjectStoreException>([&] { pools_.AwaitReserveWritePages(5); });
    EXPECT_TRUE(thrown.wrapped);
    EXPECT_EQ(thrown.message, c.message);
    try {
      // This second call starts from the state the first one left, with the 2 pages now in the
      // write reserve. It fails the same way and leaves the same counts.
      pools_.AwaitReserveWritePages(5);
    } catch (const ObjectStoreException& e) {
      EXPECT_EQ(e.Flag(), c.flag);
      EXPECT_EQ(c.limit == 0, dynamic_cast<const ObjectStoreInaccessibleException*>(&e) != nullptr);
    }
    // Given back as every page comes back: the write reserve is topped up first.
    EXPECT_EQ(Units(), (std::vector<uint64_t>{0, 100, 2}));
    ASSERT_EQ(pools_.WriteReserve().TryAcquire(2, kWhole), 2u);
    // Released straight into the pool, because ReleasePages would put the 2 pages back into the
    // write reserve. This restores the 2, 100, 0 start for the next case.
    pools_.AvailablePages().Release(2);
    EXPECT_EQ(writeBack_.passes, 0);
  }
}

TEST_F(CachePagePoolsTest, AWriterWaitsWhileTheDataFileCanGrowOrTheWriteBackCanFreePages) {
  struct Case {
    std::string label;
    uint32_t limit;
    bool enabled;
    bool atSize;
    int passes;
  };
  const std::vector<Case> cases = {
      {"WriteBackRunning", 4, true, true, 1},
      {"OfflineButTheFileCanGrow", 0, true, false, 0},
      {"DisabledButTheFileCanGrow", 4, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    CachePagePools pools(writeBack_);
    pools.Open(&ActorOf(actor_), 1000, 1000, {});
    ASSERT_EQ(pools.AvailablePages().TryAcquire(798, kWhole), 798u);
    ASSERT_EQ(pools.WriteReserve().TryAcquire(100, kWhole), 100u);
    // Assigning a fresh stub resets the pass counter and every setting, while the pools keep using
    // the same object.
    writeBack_ = WriteBack();
    writeBack_.limit = c.limit;
    writeBack_.enabled = c.enabled;
    writeBack_.atSize = c.atSize;
    events_.clear();
    Call([&] { events_.push_back("reserved " + std::to_string(pools.AwaitReserveWritePages(5))); });
    Settle();
    EXPECT_TRUE(events_.empty());
    // The waiting writer already holds the 2 available pages and waits only for the other 3.
    EXPECT_EQ(pools.AvailablePages().GetUnits(), 0u);
    EXPECT_EQ(writeBack_.passes, c.passes);
    // The read reserve is full, so the 3 pages reach the write reserve and complete the 5. The
    // task refers to the local pools, so it has to finish within this iteration.
    Call([&] { pools.ReleasePages(3); });
    Settle();
    EXPECT_EQ(events_, (std::vector<std::string>{"reserved 5"}));
    EXPECT_EQ(pools.WriteReserve().GetUnits(), 0u);
  }
}

TEST_F(CachePagePoolsTest, AWriterWaitingLongerThanTheTimeOutFailsWithItsCauseAndGivesItsPagesBack) {
  struct Case {
    std::string label;
    uint32_t limit;
    bool enabled;
    bool growthRefused;
    std::string failure;
  };
  const std::string waited = "No cache page came free for the write within 0s: ";
  // The causes are ranked: refused growth is reported first, even with a working write-back, and
  // slow uploads are named only when nothing else explains the wait.
  const std::vector<Case> cases = {
      {"NoRoomToGrow", 4, true, true, "space: " + waited + "the disk has no room to expand the cache."},
      {"ObjectStoreNotAccessible", 0, true, false,
       "time-out: " + waited + "the object store is not accessible, so the dirty pages cannot be uploaded."},
      {"UploadsSwitchedOff", 4, false, false,
       "time-out: " + waited + "uploads are switched off, so the dirty pages cannot be uploaded."},
      {"UploadsTooSlow", 4, true, false, "time-out: " + waited + "the dirty pages were not uploaded in time."},
  };
  Open(1000);
  LeaveFree(2, 100, 0);
  // A time-out of 0 lets the wait expire within Settle. The stub stays below its configured size,
  // so the offline cases do reach the wait instead of failing at once.
  pools_.SetWaitTimeout(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    writeBack_.limit = c.limit;
    writeBack_.enabled = c.enabled;
    writeBack_.growthRefused = c.growthRefused;
    events_.clear();
    Call([&] {
      try {
        pools_.AwaitReserveWritePages(5);
        events_.push_back("reserved");
      } catch (const NotEnoughDiskSpaceException& e) {
        events_.push_back(std::string("space: ") + GetOriginalExceptionMessage(e));
      } catch (const TimeoutException& e) {
        events_.push_back(std::string("time-out: ") + GetOriginalExceptionMessage(e));
      }
    });
    Settle();
    EXPECT_EQ(events_, (std::vector<std::string>{c.failure}));
    // An expired writer must leave the queue, or pages released later would go to a request that
    // has already failed.
    EXPECT_FALSE(pools_.WriteReserve().HasWaiters());
    EXPECT_EQ(Units(), (std::vector<uint64_t>{0, 100, 2}));
    ASSERT_EQ(pools_.WriteReserve().TryAcquire(2, kWhole), 2u);
    pools_.AvailablePages().Release(2);
  }
}

TEST_F(CachePagePoolsTest, QueuedWritersAreServedInArrivalOrder) {
  Open(1000);
  LeaveFree(0, 100, 0);
  for (const std::string name : {"first", "second"}) {
    // The name is captured by value because the writers finish after the loop variable is gone.
    Call([&, name] {
      pools_.AwaitReserveWritePages(3);
      events_.push_back(name);
    });
  }
  Settle();
  EXPECT_EQ(pools_.WriteReserve().GetWaiterCount(), 2u);
  // A reader cannot pass the waiters either: the write reserve counts as empty.
  EXPECT_EQ(CachePagePools::FreeUnits(pools_.WriteReserve()), 0u);
  // The first writer takes 3 of the 4 pages. The one left over is not enough for the second, which
  // needs the next 2 to reach its 3.
  Call([&] { pools_.ReleasePages(4); });
  Settle();
  EXPECT_EQ(events_, (std::vector<std::string>{"first"}));
  Call([&] { pools_.ReleasePages(2); });
  Settle();
  EXPECT_EQ(events_, (std::vector<std::string>{"first", "second"}));
}

TEST_F(CachePagePoolsTest, RejectedWritersFailAndGiveBackWhatTheyTook) {
  Open(1000);
  LeaveFree(2, 100, 0);
  Call([&] {
    try {
      pools_.AwaitReserveWritePages(5);
      events_.push_back("reserved");
    } catch (const ObjectStoreInaccessibleException& e) {
      events_.push_back(GetOriginalExceptionMessage(e));
    }
  });
  Settle();
  EXPECT_EQ(pools_.AvailablePages().GetUnits(), 0u);
  // The result is the number of writers rejected. The writer catches the error in its own task and
  // returns the 2 pages it held, which land in the write reserve.
  Call([&] { EXPECT_EQ(pools_.RejectWaitingWriteIos(ObjectStoreInaccessibleException()), 1u); });
  Settle();
  EXPECT_EQ(events_, (std::vector<std::string>{"Object store is not accessible."}));
  EXPECT_EQ(Units(), (std::vector<uint64_t>{0, 100, 2}));
}

TEST_F(CachePagePoolsTest, ClosingFailsEveryWaiterAndEndsThePriorityWait) {
  Open(1000);
  LeaveFree(0, 100, 0);
  Call([&] {
    try {
      pools_.AwaitReserveWritePages(5);
    } catch (const CacheStoppedException& e) {
      events_.push_back(std::string("writer: ") + GetOriginalExceptionMessage(e));
    }
  });
  Call([&] {
    try {
      pools_.AwaitAcquireWithPriority(pools_.AvailablePages(), 4);
    } catch (const CacheStoppedException& e) {
      events_.push_back(std::string("shrink: ") + GetOriginalExceptionMessage(e));
    }
  });
  Settle();
  Call([&] { pools_.RejectAllWaiting(); });
  Settle();
  // The priority wait ends before the queued writer, although the writer started waiting first.
  EXPECT_EQ(events_, (std::vector<std::string>{"shrink: Cache stopping.", "writer: Cache stopping."}));
  // A priority wait left behind would swallow these 4 pages. They reach the write reserve instead,
  // which is the first pool below its total.
  pools_.ReleasePages(4);
  EXPECT_EQ(Units(), (std::vector<uint64_t>{0, 100, 4})) << "no priority wait is left";
}

TEST_F(CachePagePoolsTest, PressureMeansLessThan160MiBAvailableOr20MiBInAReserve) {
  struct Case {
    std::string label;
    uint64_t available;
    uint64_t read;
    uint64_t write;
    bool pressure;
  };
  // 1 MiB pages: 200 pages make the 200 MiB margin.
  const std::vector<Case> cases = {
      {"AllFree", 1600, 200, 200, false},         {"ExactlyEnoughAvailable", 160, 20, 20, false},
      {"AvailableShort", 159, 200, 200, true},    {"ReadReserveShort", 1600, 19, 200, true},
      {"WriteReserveShort", 1600, 200, 19, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    CachePagePools pools(writeBack_);
    pools.Open(&ActorOf(actor_), 2000, 2000, {});
    ASSERT_EQ(pools.AvailablePages().TryAcquire(1600 - c.available, kWhole), 1600 - c.available);
    ASSERT_EQ(pools.ReadReserve().TryAcquire(200 - c.read, kWhole), 200 - c.read);
    ASSERT_EQ(pools.WriteReserve().TryAcquire(200 - c.write, kWhole), 200 - c.write);
    EXPECT_EQ(pools.IsUnderPagePressure(1024 * 1024), c.pressure);
  }
}

}  // namespace

namespace {

// Nominal sizes of the pools, in the same order as Units. They change only with the size of the
// cache, while units also fall and rise as pages are taken and released.
std::vector<uint64_t> Totals(const CachePagePools& pools) {
  return {pools.GetAvailablePagesTotal(), pools.GetReadReserveTotal(), pools.GetWriteReserveTotal()};
}

constexpr uint64_t kMiB = 1024 * 1024;

TEST(CachePagePoolsResize, ReserveExcess) {
  // Pages a reserve holds beyond its target for the new size: the target for 1000 is 100, so 150
  // has 50 too many. A reserve below its target gives 0 instead of wrapping around.
  EXPECT_EQ(CachePagePools::ReserveExcess(1000, 150), 50u);
  EXPECT_EQ(CachePagePools::ReserveExcess(1000, 100), 0u);
  EXPECT_EQ(CachePagePools::ReserveExcess(1000, 60), 0u);
  EXPECT_EQ(CachePagePools::ReserveExcess(10, 0), 0u);
}

TEST_F(CachePagePoolsTest, GrowingTopsUpTheReservesAndGivesTheRestToAvailablePages) {
  Open(1000);
  LeaveFree(700, 100, 90);
  // Of the 1000 new pages, 100 go to the read reserve and 110 to the write reserve, which stood at
  // 90. The remaining 790 raise available pages from 700 to 1490.
  pools_.ExpandPageReservations(2000);
  EXPECT_EQ(Totals(pools_), (std::vector<uint64_t>{1600, 200, 200}));
  // 1000 new pages: the reserves are filled up to their totals first (the 10
  // pages the write reserve lacked included).
  EXPECT_EQ(Units(), (std::vector<uint64_t>{1490, 200, 200}));
  // Growing to the current size must change nothing; otherwise pages would be counted twice.
  pools_.ExpandPageReservations(2000);
  EXPECT_EQ(Totals(pools_), (std::vector<uint64_t>{1600, 200, 200}));
}

TEST_F(CachePagePoolsTest, AShrinkThatWouldNotLeaveRoomForThePinnedPagesIsRefused) {
  Open(2000);
  LogCapture log("DataCache");
  writeBack_.pinned = 800;  // a new available total of 800
  EXPECT_FALSE(pools_.ShrinkPageReservations(1000, kMiB));
  EXPECT_EQ(log.Count(4, "Cannot shrink cache to 1000MiB due to 800MiB of pinned data."), 1) << log.Joined();
  EXPECT_EQ(Totals(pools_), (std::vector<uint64_t>{1600, 200, 200}));
  // The pinned pages must stay strictly below the new available total: 800 of 800 is refused and
  // 799 passes. All pages are free here, so the shrink finishes without waiting.
  writeBack_.pinned = 799;
  EXPECT_TRUE(pools_.ShrinkPageReservations(1000, kMiB));
  EXPECT_EQ(Totals(pools_), (std::vector<uint64_t>{800, 100, 100}));
  EXPECT_EQ(Units(), (std::vector<uint64_t>{800, 100, 100}));
}

TEST_F(CachePagePoolsTest, AShrinkWaitsForPagesToComeBackTenAtATime) {
  Open(1000);
  LeaveFree(5, 100, 100);
  bool shrunk = false;
  // For 975 pages each reserve shrinks to 97 and available pages to 975 - 2 * 97 = 781. That takes
  // 19 available pages: 5 are free now, and the other 14 are awaited as 10 and then 4.
  Call([&] { shrunk = pools_.ShrinkPageReservations(975, kMiB); });
  Settle();
  EXPECT_FALSE(shrunk);
  EXPECT_EQ(pools_.GetReadReserveTotal(), 97u);
  EXPECT_EQ(pools_.GetWriteReserveTotal(), 97u);
  EXPECT_EQ(pools_.GetAvailablePagesTotal(), 795u) << "the 5 free pages went at once";
  Call([&] { pools_.ReleasePages(10); });
  Settle();
  EXPECT_EQ(pools_.GetAvailablePagesTotal(), 785u);
  Call([&] { pools_.ReleasePages(10); });
  Settle();
  EXPECT_TRUE(shrunk);
  EXPECT_EQ(Totals(pools_), (std::vector<uint64_t>{781, 97, 97}));
  // Both reserves are already at their new total of 97, so the 6 pages left over go to available
  // pages.
  EXPECT_EQ(Units(), (std::vector<uint64_t>{6, 97, 97})) << "the last wait took 4 of the 10";
}

TEST_F(CachePagePoolsTest, AnInterruptedShrinkRestoresEveryPage) {
  struct Case {
    std::string label;
    std::function<void()> interrupt;
  };
  const std::vector<Case> cases = {
      {"CacheStopping", [&] { pools_.RejectAllWaiting(); }},
      {"PagesPinnedMeanwhile",
       [&] {
         // The new available total would be 781, so 790 pinned pages no longer fit and the waiting
         // shrink has to give up.
         writeBack_.pinned = 790;
         pools_.FailShrinkIfPinned();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    writeBack_.pinned = 0;
    // Opening again refills the pools, which LeaveFree needs, and clears what the previous case
    // left.
    pools_.Open(&ActorOf(actor_), 1000, 1000, {});
    LeaveFree(5, 100, 100);
    // Starts as true so that false afterwards proves the call returned, and did so with a refusal.
    bool shrunk = true;
    Call([&] { shrunk = pools_.ShrinkPageReservations(975, kMiB); });
    Settle();
    Call([&] { pools_.ReleasePages(10); });
    Settle();
    Call(c.interrupt);
    Settle();
    EXPECT_FALSE(shrunk);
    EXPECT_EQ(Totals(pools_), (std::vector<uint64_t>{800, 100, 100}));
    // The shrink had taken the 5 free pages and the 10 released ones, so available pages get 15
    // back, and each reserve regains the 3 it gave up.
    EXPECT_EQ(Units(), (std::vector<uint64_t>{15, 100, 100}));
  }
}

TEST_F(CachePagePoolsTest, AShrinkWaitingLongerThanTheTimeOutRestoresEveryPage) {
  Open(1000);
  LeaveFree(5, 100, 100);
  pools_.SetWaitTimeout(0);
  bool shrunk = true;
  Call([&] { shrunk = pools_.ShrinkPageReservations(975, kMiB); });
  Settle();
  EXPECT_FALSE(shrunk);
  EXPECT_EQ(Totals(pools_), (std::vector<uint64_t>{800, 100, 100}));
  // Nothing was released during the wait, so exactly the 5 pages taken at the start come back.
  EXPECT_EQ(Units(), (std::vector<uint64_t>{5, 100, 100}));
  EXPECT_FALSE(pools_.AvailablePages().HasWaiters());
}

}  // namespace
