#include "BlockStore/Common/ObjectLockTable.h"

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
    auto future = holds_.back().future;
    RunIn(actor_, [this, name, object, range, future](ResumableTestActor& self) {
      AwaitableBlockRangeGuard guard(table_.get(), object, range);
      events_.push_back(name + " locked");
      future->Get(self);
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
    EXPECT_FALSE(held.HoldsLock());
    EXPECT_TRUE(moved.HoldsLock());
    moved.Release();
    EXPECT_FALSE(table_->IsLocked(kFile, {0, 10}));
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
  const size_t next = Holder("next", kFile, {0, 4});
  Settle();
  EXPECT_EQ(events_, (std::vector<std::string>{"next locked"}));
  Release(next);
}

}  // namespace
