#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "ManualClock.h"

#include "KeyStore/V3/VersionedKeyStore/KeyStoreIterators.h"
#include "VersionedStoreTestSupport.h"

namespace {

using namespace versioned_test;

// The iterator's clock on the test's manual clock, in nanoseconds.
class IteratorClock : public V3::KeyStoreUpdateIterator::SteadyClock {
 public:
  explicit IteratorClock(const ManualClock* clock) : clock_(clock) {}
  int64_t Now() override { return clock_->Elapsed().count(); }

 private:
  const ManualClock* clock_;
};

class UpdateIteratorTest : public ::testing::Test {
 protected:
  // Node 1 at counters 6 (two records), 7 and 9; node 3 at 2.
  void SetUp() override {
    db_.StoreRecord(V3::RecordKind::Value, K("a"), Version(1, 6), Version(1, 6), V("1"));
    db_.StoreRecord(V3::RecordKind::Value, K("b"), Version(1, 6), Version(1, 6), V("2"));
    db_.StoreRecord(V3::RecordKind::Deletion, K("c"), Version(1, 7), Version(1, 3));
    db_.StoreRecord(V3::RecordKind::Value, K("d"), Version(1, 9), Version(1, 9), V("4"));
    db_.StoreRecord(V3::RecordKind::Value, K("e"), Version(3, 2), Version(3, 2), V("5"));
  }

  std::unique_ptr<V3::KeyStoreUpdateIterator> Walk(const VersionVector& start, const VersionVector& end,
                                                   uint64_t budget = 0, int64_t timeBudget = 0,
                                                   std::vector<Tuple> skip = {}) {
    return std::make_unique<V3::KeyStoreUpdateIterator>(&logger_, &db_.store, start, end, budget, timeBudget, skip,
                                                        std::make_unique<IteratorClock>(&clock_));
  }

  static std::vector<std::string> Keys(V3::KeyStoreUpdateIterator& iterator) {
    std::vector<std::string> keys;
    for (; iterator.IsValid(); iterator.MoveNext()) {
      keys.push_back(ConstTuple(iterator.GetKey().Get(1)).ToString() + "@" +
                     iterator.GetKey().Get(2).GetVersion().ToString());
    }
    return keys;
  }

  static std::string At(const char* key, NodeId node, uint64_t counter) {
    return K(key).ToString() + "@" + Version(node, counter).ToString();
  }

  Logger logger_{"VersionedKeyStore"};
  MemConsistentStore db_;
  ManualClock clock_;
};

TEST_F(UpdateIteratorTest, WalksEachNodesRunBetweenStartAndEnd) {
  auto walk = Walk(Vector({Version(1, 5)}), Vector({Version(1, 9)}));
  EXPECT_EQ(Keys(*walk), (std::vector<std::string>{At("a", 1, 6), At("b", 1, 6), At("c", 1, 7), At("d", 1, 9)}));
  EXPECT_FALSE(walk->HasMore());
  EXPECT_EQ(walk->GetProgress().Entries(), Vector({Version(1, 9)}).Entries());

  auto fromSix = Walk(Vector({Version(1, 6)}), Vector({Version(1, 9)}));
  EXPECT_EQ(Keys(*fromSix), (std::vector<std::string>{At("c", 1, 7), At("d", 1, 9)}));
  auto unknownNode = Walk(VersionVector(), Vector({Version(1, 6), Version(3, 2)}));
  EXPECT_EQ(Keys(*unknownNode), (std::vector<std::string>{At("a", 1, 6), At("b", 1, 6), At("e", 3, 2)}));
  EXPECT_EQ(unknownNode->GetProgress().Entries(), Vector({Version(1, 6), Version(3, 2)}).Entries());
}

TEST_F(UpdateIteratorTest, NodesOutsideTheEndLeaveTheProgress) {
  auto walk = Walk(Vector({Version(1, 8), Version(2, 5)}), Vector({Version(1, 9)}));
  EXPECT_EQ(Keys(*walk), (std::vector<std::string>{At("d", 1, 9)}));
  EXPECT_EQ(walk->GetProgress().Entries(), Vector({Version(1, 9)}).Entries());
}

TEST_F(UpdateIteratorTest, ByteBudgetStopsAtTheNextTransaction) {
  auto walk = Walk(Vector({Version(1, 5)}), Vector({Version(1, 9), Version(3, 2)}), 1);
  EXPECT_EQ(Keys(*walk), (std::vector<std::string>{At("a", 1, 6), At("b", 1, 6)})) << "never half a transaction";
  EXPECT_TRUE(walk->HasMore());
  EXPECT_EQ(walk->GetProgress().Entries(), Vector({Version(1, 6), Version(3, 0)}).Entries())
      << "node 3 was opened but nothing of it taken";
}

TEST_F(UpdateIteratorTest, SkippedRecordsStillMoveTheProgress) {
  const Tuple pattern = MakeTuple({uint8_t{2}});  // every deletion record
  auto walk = Walk(Vector({Version(1, 6)}), Vector({Version(1, 9)}), 0, 0, {pattern});
  EXPECT_EQ(Keys(*walk), (std::vector<std::string>{At("d", 1, 9)}));
  EXPECT_EQ(walk->GetSkippedKeys(), 1u);
  EXPECT_EQ(walk->GetUpdateKeys(), 1u);
  auto onlySkipped = Walk(Vector({Version(1, 6)}), Vector({Version(1, 7)}), 0, 0, {pattern});
  EXPECT_FALSE(onlySkipped->IsValid());
  EXPECT_EQ(onlySkipped->GetProgress().Entries(), Vector({Version(1, 7)}).Entries());
}

TEST_F(UpdateIteratorTest, TimeBudgetStopsAtABoundaryAndStaysRunOut) {
  LogCapture log("VersionedKeyStore");
  auto walk = Walk(Vector({Version(1, 5)}), Vector({Version(1, 9)}), 0, 100);
  ASSERT_TRUE(walk->IsValid());
  walk->MoveNext();  // b, same transaction
  clock_.Set(std::chrono::nanoseconds(101 * 1000000));
  walk->MoveNext();  // c is another transaction: the budget is spent
  EXPECT_FALSE(walk->IsValid());
  EXPECT_TRUE(walk->HasMore());
  EXPECT_EQ(log.Count(7, "KeyStoreUpdateIterator taking too much time 101ms. updateKeys=3, skippedKeys=0"), 1);
  // The last version taken was 6, so a new walk yields that transaction and
  // stops at the next one.
  walk->MoveFirst();
  EXPECT_EQ(Keys(*walk), (std::vector<std::string>{At("a", 1, 6), At("b", 1, 6)}));
  EXPECT_EQ(log.Count(7, "taking too much time"), 1);
}

TEST_F(UpdateIteratorTest, TaggedIndexEntriesRebuildTaggedKeys) {
  auto batch = db_.store.CreateWriteBatch();
  const Tuple tagged = V3::MakeTaggedKey(17, K("t"), Version(3, 4), Version(3, 2), KeyStoreOperation::Put);
  batch->Put(tagged.GetRange(), V("x").GetRange(), std::nullopt);
  const char op = 1;
  batch->Put(V3::MakeIndexKey(Version(3, 4), K("t"), Version(3, 2), 17).GetRange(), MemRange(&op, 1), std::nullopt);
  db_.store.CommitWrites(batch);
  auto walk = Walk(Vector({Version(3, 3)}), Vector({Version(3, 4)}));
  ASSERT_TRUE(walk->IsValid());
  EXPECT_EQ(walk->GetKey().ToString(), tagged.ToString());
  EXPECT_EQ(walk->GetValue().ToString(), V("x").ToString());
}

}  // namespace
