/*
 * Checks locking of block ranges per object by running several callers on one actor and comparing
 * the order in which they note their progress. A caller started through Holder takes its range,
 * appends an event and then waits on a future, so a test decides when each range is given back.
 * Release resolves that future and runs the manual system until idle, which also lets a caller
 * waiting for the range go on before the events are compared. The fixture's lock table, holds and
 * event list are shared by the callers of a test.
 */
#include "BlockStore/Common/ObjectLockTable.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ResumableTestSupport.h"

namespace {

using BlockStore::AwaitableBlockRangeGuard;
using BlockStore::BlockInterval;
using BlockStore::ExtendedObjectId;
using BlockStore::ObjectLockTable;
using resumable_test::ActorOf;
using resumable_test::MakePending;
using resumable_test::ManualSystemFixture;
using resumable_test::Pending;
using resumable_test::Resolve;
using resumable_test::ResumableTestActor;
using resumable_test::RunIn;

const ExtendedObjectId kFile(FileId(10, 1));
// Same file id as kFile but with 3 as a further part, so the table must treat it as a separate
// object.
const ExtendedObjectId kSnapshot(FileId(10, 1), 3);
const ExtendedObjectId kOther(FileId(11, 1));

class ObjectLockTableTest : public ManualSystemFixture {
 protected:
  void SetUp() override {
    ManualSystemFixture::SetUp();
    actor_ = Create("Cache");
    Settle();
    table_ = std::make_unique<ObjectLockTable>(&ActorOf(actor_));
  }
  void TearDown() override {
    // A test that ends early can leave callers waiting inside their guards. They are let go and
    // run to their end first, because each guard was given a pointer to the table destroyed below.
    for (auto& hold : holds_) {
      if (hold.promise) {
        Resolve(hold, actor_);
      }
    }
    Settle();
    table_.reset();
    ManualSystemFixture::TearDown();
  }

  void Settle() { manual_->RunUntilIdle(); }

  // A caller that takes the range, notes it, and holds it until released.
  size_t Holder(const std::string& name, const ExtendedObjectId& object, BlockInterval range) {
    holds_.push_back(MakePending<void>());
    const size_t index = holds_.size() - 1;
    // The future is copied out and the index returned, since a later Holder call can reallocate
    // the vector and invalidate references into it.
    auto future = holds_.back().future;
    RunIn(actor_, [this, name, object, range, future](ResumableTestActor& self) {
      AwaitableBlockRangeGuard guard(table_.get(), object, range);
      events_.push_back(name + " locked");
      future->Get(self);
      // Noted while the guard still holds the range; the guard's destructor runs afterwards, so
      // this event comes before the "locked" of a caller waiting for it.
      events_.push_back(name + " unlocks");
    });
    return index;
  }
  void Release(size_t hold) {
    Resolve(holds_[hold], actor_);
    Settle();
  }

  ActorRef actor_;
  std::unique_ptr<ObjectLockTable> table_;
  std::vector<Pending<void>> holds_;
  std::vector<std::string> events_;
};

TEST_F(ObjectLockTableTest, OnlyOverlappingRangesOfOneObjectConflict) {
  struct Case {
    std::string label;
    ExtendedObjectId second;
    BlockInterval secondRange;
    bool waits;
  };
  // Ranges exclude their end: against {0, 4}, {4, 8} shares no block, while {3, 8} shares block 3
  // and must wait.
  const std::vector<Case> cases = {
      {"Adjacent", kFile, {4, 8}, false},       {"Overlapping", kFile, {3, 8}, true},
      {"Inside", kFile, {1, 2}, true},          {"Around", kFile, {0, 100}, true},
      {"AnotherObject", kOther, {0, 4}, false}, {"ASnapshotOfIt", kSnapshot, {0, 4}, false},
      {"Disjoint", kFile, {10, 12}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    events_.clear();
    const size_t first = Holder("first", kFile, {0, 4});
    const size_t second = Holder("second", c.second, c.secondRange);
    Settle();
    if (c.waits) {
      EXPECT_EQ(events_, (std::vector<std::string>{"first locked"}));
      Release(first);
      EXPECT_EQ(events_, (std::vector<std::string>{"first locked", "first unlocks", "second locked"}));
      Release(second);
    } else {
      EXPECT_EQ(events_, (std::vector<std::string>{"first locked", "second locked"}));
      Release(first);
      Release(second);
    }
    EXPECT_EQ(table_->GetObjectCount(), 0u) << "no entry is left behind";
  }
}

TEST_F(ObjectLockTableTest, AWaiterOverlappingTwoLocksWaitsForBoth) {
  const size_t low = Holder("low", kFile, {0, 2});
  const size_t high = Holder("high", kFile, {6, 8});
  const size_t wide = Holder("wide", kFile, {0, 8});
  Settle();
  EXPECT_EQ(events_, (std::vector<std::string>{"low locked", "high locked"}));
  Release(low);
  // The wide range still overlaps {6, 8}, so giving back {0, 2} alone must not let it in.
  EXPECT_EQ(events_, (std::vector<std::string>{"low locked", "high locked", "low unlocks"}));
  EXPECT_TRUE(table_->IsLocked(kFile, {6, 7}));
  Release(high);
  EXPECT_EQ(events_.back(), "wide locked");
  EXPECT_EQ(table_->GetObjectCount(), 1u);
  Release(wide);
  EXPECT_EQ(table_->GetObjectCount(), 0u);
}

TEST_F(ObjectLockTableTest, WaitersOfOneRangeTakeItInTurn) {
  const size_t first = Holder("first", kFile, {0, 4});
  const size_t second = Holder("second", kFile, {0, 4});
  const size_t third = Holder("third", kFile, {2, 3});
  Settle();
  Release(first);
  // The third range {2, 3} lies inside the second's {0, 4}, so it stays behind the second even
  // though the first is gone.
  EXPECT_EQ(events_, (std::vector<std::string>{"first locked", "first unlocks", "second locked"}));
  Release(second);
  EXPECT_EQ(events_.back(), "third locked");
  Release(third);
  EXPECT_EQ(table_->GetObjectCount(), 0u);
}

TEST_F(ObjectLockTableTest, AGuardOfAnEmptyRangeHoldsNothing) {
  RunIn(actor_, [this](ResumableTestActor&) {
    AwaitableBlockRangeGuard empty(table_.get(), kFile, {5, 5});
    EXPECT_FALSE(empty.HoldsLock());
    EXPECT_EQ(table_->GetObjectCount(), 0u);
    AwaitableBlockRangeGuard held(table_.get(), kFile, {0, 10});
    AwaitableBlockRangeGuard moved(std::move(held));
    // The move hands the lock over, leaving the source with nothing to release when it is
    // destroyed.
    EXPECT_FALSE(held.HoldsLock());
    EXPECT_TRUE(moved.HoldsLock());
    moved.Release();
    EXPECT_FALSE(table_->IsLocked(kFile, {0, 10}));
    // Shows that the body ran to its end; otherwise its expectations could be skipped unnoticed.
    events_.push_back("done");
  });
  Settle();
  EXPECT_EQ(events_, (std::vector<std::string>{"done"}));
  EXPECT_EQ(table_->GetObjectCount(), 0u);
}

TEST_F(ObjectLockTableTest, AnExceptionReleasesTheRange) {
  RunIn(actor_, [this](ResumableTestActor&) {
    try {
      AwaitableBlockRangeGuard guard(table_.get(), kFile, {0, 4});
      throw std::runtime_error("request failed");
    } catch (const std::runtime_error&) {
    }
  });
  // Nothing releases the first range explicitly: only the guard's destructor, run as the exception
  // unwinds, lets this caller in.
  const size_t next = Holder("next", kFile, {0, 4});
  Settle();
  EXPECT_EQ(events_, (std::vector<std::string>{"next locked"}));
  Release(next);
}

// A lock taken after another was given back holds its own object and range,
// not the ones before it, whatever the two share: each pair locks and
// releases the first, then locks the second, and asks about both.
TEST_F(ObjectLockTableTest, ALockAfterAReleaseHoldsItsOwnRangeOfItsOwnObject) {
  struct Lock {
    ExtendedObjectId object;
    BlockInterval range;
  };
  struct Case {
    std::string label;
    Lock before;
    Lock after;
  };
  const std::vector<Case> cases = {
      {"SameRange", {kFile, {0, 4}}, {kFile, {0, 4}}},
      {"LaterRange", {kFile, {0, 4}}, {kFile, {8, 12}}},
      {"EarlierRange", {kFile, {8, 12}}, {kFile, {0, 2}}},
      {"AnotherObject", {kFile, {0, 4}}, {kOther, {0, 4}}},
      {"AnotherObjectAndRange", {kOther, {20, 30}}, {kFile, {1, 3}}},
      {"ASnapshot", {kFile, {0, 4}}, {kSnapshot, {5, 6}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    bool ran = false;
    // The lambda captures locals by reference, so Settle must run it before this pass of the loop
    // ends.
    RunIn(actor_, [&](ResumableTestActor&) {
      AwaitableBlockRangeGuard(table_.get(), c.before.object, c.before.range).Release();
      AwaitableBlockRangeGuard after(table_.get(), c.after.object, c.after.range);
      EXPECT_TRUE(table_->IsLocked(c.after.object, c.after.range));
      EXPECT_EQ(table_->GetObjectCount(), 1u);
      // The ranges just outside the lock are free, as is every other object.
      const BlockInterval below{c.after.range.first - std::min(c.after.range.first, 1u), c.after.range.first};
      // The subtraction is capped at the start to avoid going below zero: {8, 12} gives {7, 8},
      // while {0, 2} gives the empty {0, 0}.
      EXPECT_FALSE(table_->IsLocked(c.after.object, below));
      EXPECT_FALSE(table_->IsLocked(c.after.object, {c.after.range.end, c.after.range.end + 1}));
      for (const ExtendedObjectId& object : {kFile, kOther, kSnapshot}) {
        if (object != c.after.object) {
          // The range {0, 100} covers all ranges in the cases, so a lock left on the wrong object
          // would show here.
          EXPECT_FALSE(table_->IsLocked(object, {0, 100}));
        }
      }
      ran = true;
    });
    Settle();
    EXPECT_TRUE(ran);
    EXPECT_EQ(table_->GetObjectCount(), 0u);
    // A caller of the later range waits for it; one beside it does not.
    const size_t held = Holder("held", c.after.object, c.after.range);
    // Starts exactly at the held range's end, so it gets in at once, while the next caller asks
    // for the same range and waits.
    const size_t beside = Holder("beside", c.after.object, {c.after.range.end, c.after.range.end + 1});
    const size_t waiting = Holder("waiting", c.after.object, c.after.range);
    Settle();
    EXPECT_EQ(events_, (std::vector<std::string>{"held locked", "beside locked"}));
    Release(held);
    EXPECT_EQ(events_.back(), "waiting locked");
    Release(beside);
    Release(waiting);
    EXPECT_EQ(table_->GetObjectCount(), 0u);
    // The comparison above takes the whole list, so the next case must start with it empty.
    events_.clear();
  }
}

}  // namespace
