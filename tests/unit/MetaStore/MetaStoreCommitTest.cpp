// A commit through the store: the batch's entries, boxed into index 1, pass
// one prepare pass over the whole chain and then one commit pass; range
// updates are expanded first; a stage that refuses in the prepare pass
// leaves every stored entry as it was and the refusal reaches the caller.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Common/Exceptions.h"
#include "LogCapture.h"
#include "ManualClock.h"
#include "MetaStore/MetaStore/MetaStore.h"
#include "ThrownBy.h"
#include "StoreTestChain.h"
#include "BoxedTestSupport.h"

using MetaStoreCommonTest::T;
using MetaStoreTest::Journal;
using MetaStoreTest::MemoryStage;
using MetaStoreTest::RangeStage;
using MetaStoreTest::StoreChain;

namespace {

// The text of a key as the chain sees it: the store boxes the caller's tuples into index 1, and
// the expectations are written in that form.
std::string AppKey(const std::string& key) { return BoxedKey(1, T(key)).ToString(); }

/// Every stored entry as text, key order: the whole key space of the bottom.
std::map<std::string, std::string> KeySpace(const MemoryStage& stage) {
  std::map<std::string, std::string> texts;
  for (const auto& [key, value] : stage.entries) {
    texts.emplace(key.ToString(), value.ToString());
  }
  return texts;
}

class MetaStoreCommitTest : public ::testing::Test {
 protected:
  // The journal is cleared after opening, so tests compare only the lines their own calls cause.
  void SetUp() override {
    chain.store->Open();
    chain.journal.clear();
  }

  // All entries go into a single batch and therefore reach the stages as one set.
  void CommitPuts(const std::vector<std::pair<std::string, std::string>>& entries) {
    auto batch = chain.store->CreateWriteBatch();
    for (const auto& [key, value] : entries) {
      batch->Put(T(key), T(value));
    }
    chain.store->Commit(batch);
  }

  StoreChain chain;
};

}  // namespace

TEST_F(MetaStoreCommitTest, EveryStageSeesThePreparePassBeforeAnyStageSeesTheCommitPass) {
  CommitPuts({{"b", "2"}, {"a", "1"}});
  // The journal's form of a pass: the number of sets, then every key followed by a comma, hence
  // the one before the bracket. The batch was filled with b before a, but the set lists its
  // entries in key order.
  const std::string set = "1x[" + AppKey("a") + "," + AppKey("b") + ",]";
  EXPECT_EQ(chain.journal,
            (Journal{"Top:prepare " + set, "Middle:prepare " + set, "Top:commit " + set, "Middle:commit " + set}));
  // The bottom stage shows in counters and not in the journal, so its share of the two passes is
  // checked separately.
  EXPECT_EQ(chain.bottom->prepareCount, 1);
  EXPECT_EQ(chain.bottom->commitCount, 1);
  EXPECT_EQ(KeySpace(*chain.bottom),
            (std::map<std::string, std::string>{{AppKey("a"), BoxedValue(T("1")).ToString()},
                                                {AppKey("b"), BoxedValue(T("2")).ToString()}}));
  ASSERT_EQ(chain.bottom->committed.size(), 1u);
  EXPECT_EQ(chain.bottom->committed[0].GetOrigin(), MetaStoreUpdates::UpdateOrigin::Local);
  EXPECT_FALSE(chain.bottom->committed[0].GetRange().has_value());
}

TEST_F(MetaStoreCommitTest, AnEmptyBatchStillPassesBothPassesAndIsCounted) {
  chain.store->Commit(chain.store->CreateWriteBatch());
  EXPECT_EQ(chain.journal,
            (Journal{"Top:prepare 1x[]", "Middle:prepare 1x[]", "Top:commit 1x[]", "Middle:commit 1x[]"}));
  // Counted by call, not by content: an empty batch is a commit like any other.
  EXPECT_EQ(chain.store->GetStats()->commitCount, 1u);
}

TEST_F(MetaStoreCommitTest, TheCommittedBatchIsEmptiedAndMarked) {
  auto batch = chain.store->CreateWriteBatch();
  batch->Put(T("a"), T("1"));
  const Tuple a = T("a"), b = T("b");
  batch->RegisterCacheRange(TupleRange(a.GetRange(), b.GetRange()));
  chain.store->Commit(batch);
  // The committed mark and the range updates belong to the store's own batch type. The cast to a
  // reference throws if CreateWriteBatch ever returns another type.
  auto& own = dynamic_cast<MetaStoreWriteBatch&>(*batch);
  EXPECT_TRUE(own.IsCommitted());
  EXPECT_EQ(own.GetSize(), 0u);
  EXPECT_TRUE(own.GetRangeUpdates().empty());
}

TEST_F(MetaStoreCommitTest, ABatchCommittedTwiceIsLoggedAndCommittedAgain) {
  LogCapture log;
  auto batch = chain.store->CreateWriteBatch();
  batch->Put(T("a"), T("1"));
  chain.store->Commit(batch);
  // The first commit emptied the batch, so the second carries only b. Together they leave the two
  // entries checked below.
  batch->Put(T("b"), T("2"));
  chain.store->Commit(batch);
  EXPECT_EQ(log.Count("Received already committed write batch in the metastore!"), 1);
  EXPECT_EQ(chain.bottom->commitCount, 2);
  EXPECT_EQ(chain.bottom->entries.size(), 2u);
}

TEST_F(MetaStoreCommitTest, AVetoInThePreparePassLeavesTheWholeKeySpaceAsItWas) {
  CommitPuts({{"a", "1"}, {"b", "2"}, {"c", "3"}});
  // Put directly into the bottom, under an index that CommitPuts does not reach, so the comparison
  // covers more than the application's keys.
  chain.bottom->entries.emplace(BoxedKey(BoxedIndex::VerModTime, T("n")), BoxedValue(T("t")));
  const auto before = KeySpace(*chain.bottom);
  // Read before the refused commit, because that one is counted too, as checked below.
  const uint64_t commitsBefore = chain.store->GetStats()->commitCount;
  chain.journal.clear();

  // The middle stage refuses before it hands the set down, so the bottom's prepare count stays at
  // the 1 that CommitPuts caused.
  chain.middle->veto = [](const std::vector<MetaStoreUpdates*>& sets) {
    // The veto sees the whole set before anything is written.
    if (sets.front()->GetCount() == 3) {
      ORVIK_THROW(InvalidStateException("refused by the middle stage"));
    }
  };
  auto batch = chain.store->CreateWriteBatch();
  batch->Put(T("a"), T("changed"));
  batch->Delete(T("b"));
  batch->Put(T("d"), T("new"));
  EXPECT_EQ(WrappedMessageOf<InvalidStateException>([&] { chain.store->Commit(batch); }),
            "refused by the middle stage");

  EXPECT_EQ(KeySpace(*chain.bottom), before);
  EXPECT_EQ(chain.bottom->prepareCount, 1) << "the bottom saw only the first commit's prepare pass";
  // Top had already accepted the prepare pass, yet no stage may see a commit line.
  for (const std::string& line : chain.journal) {
    EXPECT_EQ(line.find(":commit"), std::string::npos) << line;
  }
  EXPECT_EQ(chain.store->GetStats()->commitCount, commitsBefore + 1);

  // The store goes on: the next commit lands.
  chain.middle->veto = nullptr;
  CommitPuts({{"e", "5"}});
  // The four entries from before, a, b, c and the internal one, plus e. Nothing of the refused
  // batch turns up late.
  EXPECT_EQ(chain.bottom->entries.size(), before.size() + 1);
}

TEST_F(MetaStoreCommitTest, ABatchOfAnotherKindIsRefused) {
  // Implements the full interface and does nothing, so only its type can be the reason for the
  // refusal. The check comes before any stage is called, as the prepare count shows.
  class ForeignBatch final : public TupleWriteBatch {
   public:
    void Put(const ConstTuple&, const ConstTuple&) override {}
    void Delete(const ConstTuple&) override {}
    void Visit(const Visitor&) override {}
    size_t GetSize() override { return 0; }
    void RegisterCacheRange(const TupleRange&) override {}
    void DeleteCacheRange(const TupleRange&) override {}
    void DeleteRange(const TupleRange&) override {}
    void DropLocalRange(const TupleRange&) override {}
  };
  EXPECT_THROW(chain.store->Commit(std::make_shared<ForeignBatch>()), InvalidArgumentException);
  EXPECT_EQ(chain.bottom->prepareCount, 0);
}

TEST(MetaStoreRangeCommitTest, RangeUpdatesAreExpandedBeforeThePreparePass) {
  Logger parent("MetaStore");
  // The range stage writes to a journal of its own, so its calls can be checked apart from those
  // of the passes.
  Journal rangeJournal;
  auto ranges = std::make_shared<RangeStage>(parent, &rangeJournal);
  StoreChain chain(false, {ranges});
  chain.store->Open();
  chain.journal.clear();

  // Puts only: the range stage is not called.
  auto puts = chain.store->CreateWriteBatch();
  puts->Put(T("a"), T("1"));
  chain.store->Commit(puts);
  EXPECT_TRUE(rangeJournal.empty());

  // Ranges only: expanded first, and the passes carry what the stage added.
  auto batch = chain.store->CreateWriteBatch();
  const Tuple a = T("a"), m = T("m"), x = T("x"), z = T("z");
  // Registering and deleting a cache range reach the range stage as different kinds of update, 1
  // and 2 in its journal, in the order they were added to the batch.
  batch->RegisterCacheRange(TupleRange(a.GetRange(), m.GetRange()));
  batch->DeleteCacheRange(TupleRange(x.GetRange(), z.GetRange()));
  chain.journal.clear();
  chain.store->Commit(batch);
  const BoxedRange am(BoxedKey(1, T("a")), BoxedKey(1, T("m")));
  const BoxedRange xz(BoxedKey(1, T("x")), BoxedKey(1, T("z")));
  EXPECT_EQ(rangeJournal, (Journal{"Range:update 1 " + am.ToString(), "Range:update 2 " + xz.ToString()}));
  // The batch itself had no puts. Both keys come from the range stage, one per range under that
  // range's start, which is why expansion must come before the prepare pass.
  const std::string set = "1x[" + BoxedKey(BoxedIndex::CacheRange, T("a")).ToString() + "," +
                          BoxedKey(BoxedIndex::CacheRange, T("x")).ToString() + ",]";
  EXPECT_EQ(chain.journal.front(), "Top:prepare " + set);
}

TEST(MetaStoreRangeCommitTest, PinsGoToTheRangeStageThenPassPrepareAndCommit) {
  Logger parent("MetaStore");
  Journal rangeJournal;
  auto ranges = std::make_shared<RangeStage>(parent, &rangeJournal);
  StoreChain chain(false, {ranges});
  chain.store->Open();
  chain.journal.clear();

  const Tuple a = T("a"), b = T("b"), c = T("c"), d = T("d");
  chain.store->PinRanges({TupleRange(a.GetRange(), b.GetRange()), TupleRange(c.GetRange(), d.GetRange())},
                         MetaStorePinType::HardPin);
  const BoxedRange ab(BoxedKey(1, T("a")), BoxedKey(1, T("b")));
  const BoxedRange cd(BoxedKey(1, T("c")), BoxedKey(1, T("d")));
  EXPECT_EQ(rangeJournal, (Journal{"Range:pin 1 " + ab.ToString() + " 1", "Range:pin 1 " + cd.ToString() + " 1"}));
  // Two stages times two passes: both ranges travel in one set and do not cause a round each.
  EXPECT_EQ(chain.journal.size(), 4u);
  // One entry per pinned range has reached the bottom.
  EXPECT_EQ(chain.bottom->entries.size(), 2u);

  rangeJournal.clear();
  chain.journal.clear();
  chain.store->UnpinRanges({TupleRange(a.GetRange(), b.GetRange())});
  EXPECT_EQ(rangeJournal, (Journal{"Range:unpin 1 " + ab.ToString()}));

  // An empty list still passes an empty set through both passes.
  rangeJournal.clear();
  chain.journal.clear();
  chain.store->PinRanges({}, MetaStorePinType::SoftPin);
  EXPECT_TRUE(rangeJournal.empty());
  EXPECT_EQ(chain.journal,
            (Journal{"Top:prepare 1x[]", "Middle:prepare 1x[]", "Top:commit 1x[]", "Middle:commit 1x[]"}));
  EXPECT_EQ(chain.store->GetStats()->commitCount, 0u) << "pins are not commits of the store";
}

TEST(MetaStoreFlushTest, AFlushReachesTheBottomAndIsCountedOnlyWhenItReturns) {
  StoreChain chain;
  chain.store->Open();
  chain.journal.clear();
  chain.store->Flush();
  EXPECT_EQ(chain.journal, (Journal{"Top:flush", "Middle:flush"}));
  EXPECT_EQ(chain.bottom->flushCount, 1);
  EXPECT_EQ(chain.store->GetStats()->flushCount, 1u);

  // The top stage now throws before handing the flush down, so the bottom's count stays at 1, and
  // so does the statistic. Commits differ: they are counted even when they fail.
  chain.top->failFlush = true;
  EXPECT_THROW(chain.store->Flush(), std::runtime_error);
  EXPECT_EQ(chain.store->GetStats()->flushCount, 1u);
  EXPECT_EQ(chain.bottom->flushCount, 1);
}

TEST(MetaStoreFlushTest, ACommitOrFlushOfAStoreThatIsNotOpenIsNotImplemented) {
  // Open is left out on purpose. Creating a batch is still possible, but Commit and Flush throw
  // before any stage is reached.
  StoreChain chain;
  EXPECT_EQ(WrappedMessageOf<NotImplementedException>([&] { chain.store->Commit(chain.store->CreateWriteBatch()); }),
            "This operation is not implemented.");
  EXPECT_EQ(WrappedMessageOf<NotImplementedException>([&] { chain.store->Flush(); }),
            "This operation is not implemented.");
  EXPECT_EQ(chain.bottom->prepareCount, 0);
}

TEST(MetaStoreTimingTest, CommitsAreTimedAlsoWhenTheyFail) {
  // Time moves only when a stage advances this clock, so the measured durations are exact.
  auto clock = std::make_shared<ManualClock>();
  StoreChain chain(false, {}, clock);
  chain.store->Open();
  chain.middle->veto = [&](const auto&) {
    clock->Advance(std::chrono::microseconds(250));
    throw std::runtime_error("refused");
  };
  EXPECT_THROW(chain.store->Commit(chain.store->CreateWriteBatch()), std::runtime_error);
  chain.middle->veto = [&](const auto&) { clock->Advance(std::chrono::microseconds(40)); };
  chain.store->Commit(chain.store->CreateWriteBatch());
  EXPECT_EQ(chain.store->GetStats()->commitCount, 2u);
  // The refused commit took 250 microseconds and the successful one 40, and both are added: 290.
  EXPECT_EQ(chain.store->GetStats()->commitMicros, 290u);
}

TEST(MetaStoreTimingTest, FlushesAroundFifteenSecondsWarnOnceWhenTheLevelRises) {
  LogCapture log("MetaStore");
  auto clock = std::make_shared<ManualClock>();
  // The slow stage holds a reference to this variable, so changing it later changes the length of
  // the next flush. It must therefore outlive the chain.
  uint64_t flushMicros = 15'000'000;
  // The flush of this stage is where the time goes.
  struct SlowFlush final : public MetaStoreStage, public MetaStoreUpdater {
    SlowFlush(const Logger& parent, ManualClock& clock, const uint64_t& duration)
        : MetaStoreStage(parent, "Slow", 0), clock_(clock), duration_(duration) {}
    void PrepareUpdates(const std::vector<MetaStoreUpdates*>&) override {}
    void CommitUpdates(const std::vector<MetaStoreUpdates*>&) override {}
    void Flush() override { clock_.Advance(std::chrono::microseconds(duration_)); }
    ManualClock& clock_;
    const uint64_t& duration_;
  };
  // Stage and store share one clock; with separate clocks the store would measure no time at all.
  StoreChain slow(false, {std::make_shared<SlowFlush>(Logger("MetaStore"), *clock, flushMicros)}, clock);
  slow.store->Open();
  // The pass stages hand flushes down to the slow one.
  for (int i = 0; i < 10; ++i) {
    // Each flush takes 15,000 ms, above the 10,000 level and below the 30,000 one. The level rises
    // with the first warning and then stays, so the other flushes are silent.
    slow.store->Flush();
  }
  EXPECT_EQ(log.Count("MetaStore flush duration went above 10000ms!"), 1) << log.Joined();
  // The shorter text would also match messages about other levels, so a count of 1 means there was
  // no further message about the duration.
  EXPECT_EQ(log.Count("MetaStore flush duration"), 1) << log.Joined();
  EXPECT_EQ(slow.store->GetStats()->flushCount, 10u);
  EXPECT_EQ(slow.store->GetStats()->flushMicros, 150'000'000u);

  flushMicros = 35'000'000;
  // One flush of 35,000 ms is enough to pass the next level, which brings a new warning.
  slow.store->Flush();
  EXPECT_EQ(log.Count("MetaStore flush duration went above 30000ms!"), 1) << log.Joined();
}
