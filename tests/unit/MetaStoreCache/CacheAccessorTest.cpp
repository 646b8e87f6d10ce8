// The cache accessor against a real hub store on a real actor system: which
// reads are answered locally and which wait for the hub, stale data fetched
// again, the cache time held locked while a fetch is awaited, fetches of
// several ranges at once, remote procedures, and failures reaching readers.
#include "MetaStore/MetaStoreCache/CacheAccessor.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Actors/Barrier.h"
#include "Actors/CallAsync.h"
#include "Common/Exceptions.h"
#include "MetaStore/MetaStoreCache/AccessTimeCache.h"
#include "TestDeadline.h"
#include "ThrownBy.h"
#include "unit/MetaStoreCache/FetchTestSupport.h"

using FetchTest::App;
using FetchTest::AppRange;
using FetchTest::T;

namespace {

/// A counting clock that records the locks a reader takes.
class LockJournal final : public CacheTimeManager {
 public:
  uint64_t NextCacheTime() override { return time_++; }
  uint64_t GetCacheTime() const override { return time_; }
  void LockCacheTime(uint64_t time) override {
    locked.insert(time);
    journal.push_back("lock " + std::to_string(time));
  }
  void UnlockCacheTime(uint64_t time) override {
    locked.erase(time);
    journal.push_back("unlock " + std::to_string(time));
  }
  bool HasStaleTime() const override { return false; }

  std::set<uint64_t> locked;
  std::vector<std::string> journal;

 private:
  uint64_t time_ = 100;
};

/// Every range counts as stale while `stale` is set.
class StaleSwitch final : public StaleCachedRanges {
 public:
  void MarkAllStale() override { stale = true; }
  bool IsStale(const BoxedRange&) const override { return stale; }
  bool stale = false;
};

class CacheAccessorTest : public FetchTest::FetchFixture {
 protected:
  CacheAccessorTest() {
    HubPut({{"a", "1"}, {"b", "2"}, {"c", "3"}, {"k", "hub-k"}});
    On([this] {
      lower_ = FindStage<StageAccessor>(clientIndex_.get());
      registry_ = std::make_unique<CacheRegistry>(
          lower_, clientIndex_.get(), [this] { return times_.NextCacheTime(); }, parent_);
      accessTimes_ = std::make_unique<LruAccessTimeCache>(100, 10, registry_.get());
      barrier_ = std::make_unique<Barrier>(CurrentActor());
      // Fetched data is registered as cached, as the client synchroniser has
      // the cache do.
      clientSync_->applied = [this](const BoxedRange& range) {
        MetaStoreUpdates set;
        registry_->UpdateRanges({RangeUpdate{RangeUpdate::kAdd, range}}, &set, times_.NextCacheTime());
        clientIndex_->PrepareUpdates({&set});
        clientIndex_->CommitUpdates({&set});
      };
      CacheAccessorParts parts;
      parts.parent = &parent_;
      parts.dataApplier = clientStore_;
      parts.dirtyData = &dirty_;
      parts.lowerAccessor = lower_;
      parts.registry = registry_.get();
      parts.cacheTimes = &times_;
      parts.staleRanges = &stale_;
      parts.indexControl = clientIndex_.get();
      parts.liveState = live_;
      parts.barrier = barrier_.get();
      parts.accessTimeCache = accessTimes_.get();
      accessor_ = std::make_unique<CacheAccessor>(parts);
      accessor_->SetSyncStore(edge_->adapter);
    });
  }
  ~CacheAccessorTest() override {
    On([this] {
      ReleaseWaits();
      accessor_.reset();
    });
  }

  /// As the cache stage closes: its live state first, then the accessor,
  /// which fails the fetches its readers wait for and the barrier's waiters.
  void ReleaseWaits() override {
    live_->SetClosed();
    accessor_->Close();
  }

  /// Registers the range as cached, as a fetch would have.
  void Register(const BoxedRange& range) {
    MetaStoreUpdates set;
    registry_->UpdateRanges({RangeUpdate{RangeUpdate::kAdd, range}}, &set, times_.NextCacheTime());
    clientIndex_->PrepareUpdates({&set});
    clientIndex_->CommitUpdates({&set});
  }
  /// A put straight into the stages below the cache.
  void PutBelow(const std::string& key, const std::string& value) {
    MetaStoreUpdates set;
    set.AddPut(App(key), BoxedValue(T(value)));
    clientIndex_->PrepareUpdates({&set});
    clientIndex_->CommitUpdates({&set});
  }
  static std::string Read(std::unique_ptr<StageIterator> found) {
    std::string text;
    for (found->MoveFirst(); found->IsValid(); found->MoveNext()) {
      if (!text.empty()) {
        text += ",";
      }
      // Values fetched from the hub carry their versions: the application
      // value is the first text either way.
      const std::string value = found->GetValue().Unbox().ToString();
      const size_t open = value.find('"');
      text += found->GetKey().Unbox().Get(0).TextAsString() + "=" +
              value.substr(open + 1, value.find('"', open + 1) - open - 1);
    }
    return text;
  }
  static StageQuery Query(const BoxedRange& range) {
    return StageQuery(BoxedRange(range), kNoSnapshotId, UINT64_MAX, UINT64_MAX);
  }
  uint64_t HubFetches() { return accessor_->GetPerformance()[0]; }

  LockJournal times_;
  StaleSwitch stale_;
  FetchTest::HubTimeOnly dirty_;
  std::shared_ptr<LiveState> live_ = std::make_shared<LiveState>();
  StageAccessor* lower_ = nullptr;
  std::unique_ptr<CacheRegistry> registry_;
  std::unique_ptr<LruAccessTimeCache> accessTimes_;
  std::unique_ptr<Barrier> barrier_;
  std::unique_ptr<CacheAccessor> accessor_;
};

TEST_F(CacheAccessorTest, PointReadsAreAnsweredLocallyOrWaitForTheHub) {
  struct Case {
    std::string name;
    std::function<void()> setUp;
    std::string key;
    std::string expected;
    uint64_t hubFetches;
    uint64_t hits;
    uint64_t misses;
  };
  const std::vector<Case> cases = {
      // Present below: answered at once, whatever the registry says.
      {"present below", [this] { PutBelow("p", "local"); }, "p", "p=local", 0, 1, 0},
      // Absent below inside a registered range: known absent.
      {"absent in cached range", [this] { Register(AppRange("x", "z")); }, "y", "", 0, 1, 0},
      // Absent and not cached: fetched, then read below.
      {"absent and uncached", [] {}, "k", "k=hub-k", 1, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    On([&] {
      const uint64_t fetchesBefore = HubFetches();
      const uint64_t hitsBefore = accessor_->GetHits();
      const uint64_t missesBefore = accessor_->GetMisses();
      c.setUp();
      EXPECT_EQ(Read(accessor_->GetIterator(Query(BoxedRange::FromKey(App(c.key))))), c.expected);
      EXPECT_EQ(HubFetches() - fetchesBefore, c.hubFetches);
      EXPECT_EQ(accessor_->GetHits() - hitsBefore, c.hits);
      EXPECT_EQ(accessor_->GetMisses() - missesBefore, c.misses);
    });
  }
  On([&] {
    // The key that was read is now cached: a second read stays local.
    EXPECT_TRUE(accessor_->IsKeyCached(App("k")));
    const uint64_t fetches = HubFetches();
    EXPECT_EQ(Read(accessor_->GetIterator(Query(BoxedRange::FromKey(App("k"))))), "k=hub-k");
    EXPECT_EQ(HubFetches(), fetches);
    // Every lock of a fetch was released when its read ended.
    EXPECT_TRUE(times_.locked.empty());
  });
}

TEST_F(CacheAccessorTest, ARangeReadFetchesOnceThenReadsLocallyAndRecordsItsUse) {
  On([&] {
    EXPECT_EQ(Read(accessor_->GetIterator(Query(AppRange("a", "c")))), "a=1,b=2,c=3");
    EXPECT_EQ(HubFetches(), 1u);
    EXPECT_EQ(accessor_->GetMisses(), 1u);
    EXPECT_EQ(times_.journal, (std::vector<std::string>{"lock 100", "unlock 100"}));
    EXPECT_FALSE(accessTimes_->Contains(AppRange("a", "c")));

    // Inside the cached range: local, a hit, and the use recorded.
    EXPECT_EQ(Read(accessor_->GetIterator(Query(AppRange("a", "b")))), "a=1,b=2");
    EXPECT_EQ(HubFetches(), 1u);
    EXPECT_EQ(accessor_->GetHits(), 1u);
    EXPECT_TRUE(accessTimes_->Contains(AppRange("a", "c")));

    // Reverse reads take the same path.
    std::unique_ptr<StageReverseIterator> reverse = accessor_->GetReverseIterator(Query(AppRange("a", "c")));
    reverse->MoveLast();
    ASSERT_TRUE(reverse->IsValid());
    EXPECT_EQ(reverse->GetKey().Unbox().Get(0).TextAsString(), "c");
    EXPECT_EQ(HubFetches(), 1u);
  });
}

TEST_F(CacheAccessorTest, PinnedAndNonAppRangesGetNoAccessTimes) {
  On([&] {
    Register(AppRange("m", "n"));
    MetaStoreUpdates pin;
    ASSERT_TRUE(
        registry_->PinRange(RangeUpdate{RangeUpdate::kAdd, AppRange("m", "n")}, &pin, MetaStorePinType::SoftPin));
    clientIndex_->PrepareUpdates({&pin});
    clientIndex_->CommitUpdates({&pin});
    EXPECT_EQ(Read(accessor_->GetIterator(Query(AppRange("m", "n")))), "");
    EXPECT_EQ(accessor_->GetHits(), 1u);
    EXPECT_FALSE(accessTimes_->Contains(AppRange("m", "n")));

    const BoxedRange other(BoxedKey(7, T("a")), BoxedKey(7, T("b")));
    Register(other);
    static_cast<void>(accessor_->GetIterator(Query(other)));
    EXPECT_FALSE(accessTimes_->Contains(other));
    EXPECT_EQ(HubFetches(), 0u);
  });
}

TEST_F(CacheAccessorTest, StaleDataIsFetchedAgainAndCountsNeitherHitNorMiss) {
  On([&] { EXPECT_EQ(Read(accessor_->GetIterator(Query(AppRange("a", "c")))), "a=1,b=2,c=3"); });
  HubPut({{"b", "changed"}});
  On([&] {
    // Cached and not stale: the old value, from local data.
    EXPECT_EQ(Read(accessor_->GetIterator(Query(AppRange("a", "c")))), "a=1,b=2,c=3");
    const uint64_t hits = accessor_->GetHits();
    const uint64_t misses = accessor_->GetMisses();
    stale_.stale = true;
    EXPECT_EQ(Read(accessor_->GetIterator(Query(AppRange("a", "c")))), "a=1,b=changed,c=3");
    EXPECT_EQ(HubFetches(), 2u);
    EXPECT_EQ(accessor_->GetHits(), hits);
    EXPECT_EQ(accessor_->GetMisses(), misses);
  });
}

TEST_F(CacheAccessorTest, EnsureRangesFetchedSendsAllAtOnceAndLocksOnlyTheOldestTime) {
  On([&] {
    accessor_->EnsureRangesFetched({Query(BoxedRange::FromKey(App("a"))), Query(BoxedRange::FromKey(App("b"))),
                                    Query(BoxedRange::FromKey(App("c")))});
    EXPECT_EQ(times_.journal, (std::vector<std::string>{"lock 100", "unlock 100"}));
    EXPECT_EQ(HubFetches(), 3u);
    for (const char* key : {"a", "b", "c"}) {
      EXPECT_TRUE(accessor_->IsKeyCached(App(key))) << key;
    }

    // Everything cached: nothing sent, nothing locked.
    times_.journal.clear();
    accessor_->EnsureRangesFetched({Query(BoxedRange::FromKey(App("a"))), Query(AppRange("b", "b"))});
    EXPECT_TRUE(times_.journal.empty());
    EXPECT_EQ(HubFetches(), 3u);
  });
  EXPECT_EQ(ClientKeys("a", "z"), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(CacheAccessorTest, ARangeThatCannotBeFetchedIsRefusedOrReadAsEmpty) {
  On([&] {
    // A derived index range that no request builder turns into a procedure.
    const BoxedRange derived = BoxedRange::WholeIndex(BoxedIndex::SyncTimeIndex);
    EXPECT_EQ(WrappedMessageOf<AssertionFailedException>([&] { accessor_->EnsureRangesFetched({Query(derived)}); }),
              "Fetching is not allowed for this query: " + derived.ToString());
    // A read of it gets an empty answer and counts a miss.
    EXPECT_FALSE(accessor_->GetIterator(Query(derived))->IsValid());
    EXPECT_EQ(accessor_->GetMisses(), 1u);
    EXPECT_TRUE(times_.locked.empty());
  });
}

TEST_F(CacheAccessorTest, RemoteProceduresRunAtTheHub) {
  On([&] {
    ProcParams params;
    params.name = "Range";
    params.argument = T("a", "b");
    RemoteStageProcResult result = accessor_->InvokeRemoteProc(params);
    EXPECT_EQ(result.value.Get(0).TextAsString(), "range");
    EXPECT_TRUE(times_.locked.empty());
  });
  EXPECT_EQ(ClientKeys("a", "z"), (std::vector<std::string>{"a", "b"}));
}

TEST_F(CacheAccessorTest, AFailedFetchReachesTheReaderAndReleasesItsLock) {
  StopHub();
  On([&] {
    EXPECT_THROW(static_cast<void>(accessor_->GetIterator(Query(AppRange("a", "c")))), std::exception);
    EXPECT_EQ(accessor_->GetMisses(), 1u);
    EXPECT_TRUE(times_.locked.empty());
    EXPECT_FALSE(accessor_->IsRangeCached(AppRange("a", "c")));
    EXPECT_THROW(accessor_->EnsureRangesFetched({Query(BoxedRange::FromKey(App("a")))}), std::exception);
    EXPECT_TRUE(times_.locked.empty());
  });
}

TEST_F(CacheAccessorTest, AReadStillWaitingWhenTheStageClosesTouchesNothingAfterwards) {
  // The hub's answer cannot come back before the read is cancelled: the
  // hub actor is busy until the test lets it go. The read starts only once
  // the hub is inside the blocking procedure; queued behind it, the fetch
  // could otherwise run first when its message outranks the procedure call.
  // The procedure shares the promise it sets: a test that gave up waiting
  // for it leaves it nothing dangling (and the release, gone unset, lets it
  // end).
  const auto entered = std::make_shared<std::promise<void>>();
  std::future<void> inside = entered->get_future();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::future<void> busy = MakeExternalCall(
      0, hub_, &MetaStoreProcControl::RegisterProcedure, std::string("Block"),
      MetaStoreProcControl::Procedure([entered, released](MetaStoreProcContext*, const ProcParams&) {
        entered->set_value();
        released.wait();
      }));
  busy.get();
  ProcParams block;
  block.name = "Block";
  std::future<MetaStoreProcResult> blocker = MakeExternalCall(0, hub_, &MetaStoreBase::InvokeProc, block);
  ASSERT_EQ(inside.wait_for(test_support::kDeadline), std::future_status::ready)
      << "the hub never entered the blocking procedure";
  std::string error;
  std::future<void> reader = Start([&] {
    try {
      static_cast<void>(accessor_->GetIterator(Query(AppRange("a", "c"))));
    } catch (const std::exception& e) {
      error = e.what();
    }
  });
  On([&] {
    live_->SetClosed();
    accessor_->Close();
  });
  Finish(std::move(reader));
  release.set_value();
  static_cast<void>(blocker.get());
  EXPECT_NE(error.find("Operation cancelled"), std::string::npos) << error;
  EXPECT_EQ(accessor_->GetMisses(), 0u);
  EXPECT_EQ(times_.journal, (std::vector<std::string>{"lock 100"}));
}

}  // namespace
