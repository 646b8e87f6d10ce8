// The metadata garbage collector over the synchroniser stage, the index
// stage and an in-memory bottom, run on an actor of a manual system: what
// the filters accept within the window is deleted, batches end only between
// transactions and store the next GC time, a Close between batches ends the
// run, and the read-only accessor only reads the stored time.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Actors/CallAsync.h"
#include "Common/Exceptions.h"
#include "ThrownBy.h"
#include "ResumableTestSupport.h"
#include "SyncTestSupport.h"

using MetaStoreCommonTest::T;
using resumable_test::ResumableTestActor;
using resumable_test::RunIn;
using SyncTest::App;
using SyncTest::Stamped;
using SyncTest::SyncChain;
using SyncTest::TimeKey;

namespace {

class GarbageCollection : public resumable_test::ManualSystemFixture {
 protected:
  void SetUp() override {
    ManualSystemFixture::SetUp();
    store_ = Create("MetaStore");
    chain.sync.Open();
  }

  // An App key written by the transaction at `time`, with its index entry.
  void Written(const Version& time, const std::string& name, bool keyExists = true) {
    const BoxedValue value = Stamped(name, time);
    if (keyExists) {
      chain.bottom.entries.insert_or_assign(App(name), value);
    }
    chain.bottom.entries.insert_or_assign(TimeKey(time, App(name)), BoxedValue(value.GetBoxedTuple()));
  }

  void InActor(const std::function<void()>& work) {
    RunIn(store_, [work](ResumableTestActor&) { work(); });
    manual_->RunUntilIdle();
  }

  uint64_t Collect(MetaStoreGCBase& gc, const Version& until) {
    uint64_t collected = 0;
    InActor([&] { collected = gc.PerformGC(until); });
    return collected;
  }

  Version StoredGCTime() {
    auto found = chain.bottom.entries.find(MakeGCTimeKey());
    return found == chain.bottom.entries.end() ? Version() : found->second.Unbox().Get(0).GetVersion();
  }

  SyncChain chain{5};
  ActorRef store_;
};

TEST_F(GarbageCollection, FiltersDecideWithinTheWindowAndTheRunStoresItsEnd) {
  Written(Version(5, 1), "a");
  Written(Version(5, 2), "b");
  Written(Version(5, 2), "keep");
  Written(Version(5, 3), "c");
  Written(Version(5, 4), "later");
  std::vector<std::string> asked;
  chain.sync.RegisterGCFilter([&](const ConstBoxedKey& key, const ConstBoxedValue& value) {
    asked.push_back("first " + key.ToString());
    // The filter sees the indexed key's own value.
    const std::map<std::string, uint64_t> times{{"a", 1}, {"b", 2}, {"keep", 2}, {"c", 3}, {"later", 4}};
    EXPECT_EQ(value.GetSecondElement(), Version(5, times.at(key.Unbox().Get(0).TextAsString())));
    return key == App("a");
  });
  chain.sync.RegisterGCFilter([&](const ConstBoxedKey& key, const ConstBoxedValue&) {
    asked.push_back("second " + key.ToString());
    return key != App("keep");
  });
  MetaStoreGCBase& gc = *chain.sync.GetGC();

  EXPECT_EQ(Collect(gc, Version(5, 3)), 3u);

  EXPECT_EQ(chain.bottom.entries.count(App("a")), 0u);
  EXPECT_EQ(chain.bottom.entries.count(App("b")), 0u);
  EXPECT_EQ(chain.bottom.entries.count(App("c")), 0u);
  EXPECT_EQ(chain.bottom.entries.count(App("keep")), 1u);
  EXPECT_EQ(chain.bottom.entries.count(App("later")), 1u);
  // The second filter is not asked once the first accepted.
  EXPECT_EQ(asked, (std::vector<std::string>{"first " + App("a").ToString(), "first " + App("b").ToString(),
                                             "second " + App("b").ToString(), "first " + App("keep").ToString(),
                                             "second " + App("keep").ToString(), "first " + App("c").ToString(),
                                             "second " + App("c").ToString()}));
  EXPECT_EQ(StoredGCTime(), Version(5, 3));
  EXPECT_EQ(gc.GetGCTime(), Version(5, 3));
  EXPECT_EQ(chain.sync.InvokeStageProc(ProcParams("GetGCTime")).storeTime.start, Version(5, 3));
  const MetaStoreGCPerf stats = gc.GetStats();
  EXPECT_EQ(stats.collectedKeys, 3u);
  EXPECT_EQ(stats.processedKeys, 4u);
  EXPECT_EQ(stats.commits, 1u);

  // The next run starts at the stored time: the entries of that time again.
  asked.clear();
  EXPECT_EQ(Collect(gc, Version(5, 9)), 1u);
  EXPECT_EQ(chain.bottom.entries.count(App("later")), 0u);
  // Deleting c took its index entry along: only later is left to visit.
  EXPECT_EQ(gc.GetStats().processedKeys, 5u);
}

TEST_F(GarbageCollection, ARunThatCollectsNothingStillStoresItsEnd) {
  struct Case {
    const char* name;
    bool entries;
    bool filter;
  };
  for (const Case& c : {Case{"no filter", true, false}, Case{"empty window", false, true}}) {
    SCOPED_TRACE(c.name);
    SyncChain fresh(5);
    fresh.sync.Open();
    if (c.entries) {
      fresh.bottom.entries.insert_or_assign(TimeKey(Version(5, 1), App("a")), BoxedValue(T("x")));
    }
    if (c.filter) {
      fresh.sync.RegisterGCFilter([](const ConstBoxedKey&, const ConstBoxedValue&) { return true; });
    }
    const int commitsBefore = fresh.bottom.commitCount;
    uint64_t collected = 99;
    InActor([&] { collected = fresh.sync.GetGC()->PerformGC(Version(5, 5)); });
    EXPECT_EQ(collected, 0u);
    EXPECT_EQ(fresh.bottom.commitCount, commitsBefore + 1);
    ASSERT_EQ(fresh.bottom.committed.back().GetCount(), 1u);  // the GcTime record alone
    EXPECT_EQ(fresh.sync.GetGC()->GetGCTime(), Version(5, 5));
    EXPECT_EQ(fresh.sync.GetGC()->GetStats().processedKeys, c.entries ? 1u : 0u);
  }
}

TEST_F(GarbageCollection, DeletionsOfKeysThatAreGoneAreDroppedAndCountedApart) {
  Written(Version(5, 1), "here");
  Written(Version(5, 1), "gone", false);
  chain.sync.RegisterGCFilter([](const ConstBoxedKey&, const ConstBoxedValue&) { return true; });
  EXPECT_EQ(Collect(*chain.sync.GetGC(), Version(5, 1)), 1u);
  const MetaStoreGCPerf stats = chain.sync.GetGC()->GetStats();
  EXPECT_EQ(stats.collectedKeys, 1u);
  EXPECT_EQ(stats.brokenSyncIndexKeys, 1u);
  EXPECT_EQ(chain.bottom.committed.back().Find(App("gone")), nullptr);
  EXPECT_NE(chain.bottom.committed.back().Find(App("here")), nullptr);
}

// 5001 keys of one transaction, then 3 of the next.
class GarbageBatches : public GarbageCollection {
 protected:
  void SetUp() override {
    GarbageCollection::SetUp();
    for (int k = 0; k < 5001; ++k) {
      Written(Version(5, 1), "big" + std::to_string(k));
    }
    for (int k = 0; k < 3; ++k) {
      Written(Version(5, 2), "next" + std::to_string(k));
    }
  }

  std::unique_ptr<MetaStoreGC> MakeGC(MetaStoreGC::Pause pause) {
    std::unique_ptr<MetaStoreGC> gc;
    InActor([&] {
      gc = std::make_unique<MetaStoreGC>(chain.parent, &chain.sync, FindStage<StageAccessor>(&chain.index),
                                         &chain.sync, std::move(pause));
      gc->Open();
      gc->RegisterGCFilter([](const ConstBoxedKey& key, const ConstBoxedValue&) { return key.GetIndexId() == 1; });
    });
    return gc;
  }
};

TEST_F(GarbageBatches, ABatchEndsOnlyWhereTheTransactionTimeChanges) {
  std::vector<size_t> committedAtPause;
  std::vector<Version> storedAtPause;
  std::unique_ptr<MetaStoreGC> gc = MakeGC([&] {
    committedAtPause.push_back(chain.bottom.committed.size());
    storedAtPause.push_back(StoredGCTime());
  });
  const size_t before = chain.bottom.committed.size();
  EXPECT_EQ(Collect(*gc, Version(5, 9)), 5004u);
  ASSERT_EQ(committedAtPause, std::vector<size_t>{before + 1});
  // The whole first transaction, nothing of the next one.
  const MetaStoreUpdates& first = chain.bottom.committed[before];
  EXPECT_NE(first.Find(App("big5000")), nullptr);
  EXPECT_EQ(first.Find(App("next0")), nullptr);
  EXPECT_EQ(storedAtPause, std::vector<Version>{Version(5, 2)});
  EXPECT_EQ(chain.bottom.committed.size(), before + 2);
  EXPECT_EQ(StoredGCTime(), Version(5, 9));
  EXPECT_EQ(gc->GetStats().commits, 2u);
}

TEST_F(GarbageBatches, ACloseBetweenBatchesEndsTheRunAfterItsPause) {
  std::vector<std::string> events;
  MetaStoreGC* target = nullptr;
  std::unique_ptr<MetaStoreGC> gc = MakeGC([&] {
    // Close arrives while the collection pauses.
    RunIn(store_, [&](ResumableTestActor&) {
      events.push_back("close");
      target->Close();
      events.push_back("closed");
    });
    CurrentActor()->AwaitDelay(0);
    events.push_back("resumed");
  });
  target = gc.get();
  uint64_t collected = 0;
  InActor([&] {
    collected = gc->PerformGC(Version(5, 9));
    events.push_back("returned");
  });
  EXPECT_EQ(collected, 5001u);
  EXPECT_EQ(events, (std::vector<std::string>{"close", "resumed", "returned", "closed"}));
  EXPECT_EQ(StoredGCTime(), Version(5, 2));  // the next run starts at the first unprocessed time
  EXPECT_EQ(chain.bottom.entries.count(App("next0")), 1u);
}

TEST_F(GarbageBatches, OutsideAnActorThePauseFailsAfterTheFirstBatch) {
  MetaStoreGC gc(chain.parent, &chain.sync, FindStage<StageAccessor>(&chain.index), &chain.sync);
  gc.Open();
  gc.RegisterGCFilter([](const ConstBoxedKey&, const ConstBoxedValue&) { return true; });
  EXPECT_EQ(ThrownBy<InternalErrorException>([&] { gc.PerformGC(Version(5, 9)); }).message,
            "Async/Await call outside the context of a resumable actor.");
  EXPECT_EQ(StoredGCTime(), Version(5, 2));
  EXPECT_EQ(gc.GetGCTime(), Version(5, 2));
}

TEST(GarbageTimeAccessor, OnlyReadsTheStoredTimeAnew) {
  SyncChain chain(5);
  MetaStoreGCTimeAccessor accessor(&chain.sync);
  EXPECT_EQ(accessor.GetGCTime(), Version(5, 0));  // none stored: counter 0 of this node
  MetaStoreUpdates set;
  chain.sync.SetGCTime(Version(5, 7), &set);
  chain.Commit(set);
  EXPECT_EQ(accessor.GetGCTime(), Version(5, 7));
  const MetaStoreGCPerf stats = accessor.GetStats();
  EXPECT_EQ(stats.collectedKeys + stats.processedKeys + stats.brokenSyncIndexKeys + stats.commits, 0u);
  EXPECT_EQ(ThrownBy<NotImplementedException>([&] { accessor.PerformGC(Version(5, 9)); }).message,
            "This operation is not implemented.");
  EXPECT_EQ(ThrownBy<NotImplementedException>([&] {
              accessor.RegisterGCFilter([](const ConstBoxedKey&, const ConstBoxedValue&) { return true; });
            }).message,
            "This operation is not implemented.");
}

TEST(GarbageTimeAccessor, AReadOnlyStageGetsOne) {
  Logger parent("MetaStore");
  BasicSettings settings;
  MetaStoreTest::MemoryStage bottom(parent);
  class ReadOnly final : public MetaStoreSynchronizer {
   public:
    explicit ReadOnly(const Logger& parent) : MetaStoreSynchronizer(parent, "Sync", 5, true, 1000) {}
    void Reconfigure(const Config::SettingList&) override {}

   protected:
    UpdateKeyComparison DetectConflict(const MetaStoreUpdate&, Version*) const override {
      return UpdateKeyComparison::Apply;
    }
    StageIndexBuilder CreateSyncTimeIndexBuilder() override { return {}; }
    bool AcceptKey(const ConstBoxedKey&, const FetchQuery&) override { return true; }
    void SetRemoteTime(const Version&) override {}
    Version GetRemoteTime(NodeId) const override { return Version(); }
    Version GetOurTime() override { return Version(); }
  } sync(parent);
  sync.SetLinks(nullptr, nullptr, &bottom, &settings);
  bottom.SetLinks(nullptr, &sync, nullptr, &settings);
  sync.ConnectStages();
  EXPECT_NE(dynamic_cast<MetaStoreGCTimeAccessor*>(sync.GetGC()), nullptr);
  EXPECT_THROW(sync.RegisterGCFilter([](const ConstBoxedKey&, const ConstBoxedValue&) { return true; }),
               NotImplementedException);
}

}  // namespace
