// The evictor's companions: when a pass stops, who hears of evicted ranges,
// and the stale-time record on a real LMDB file.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Common/Exceptions.h"
#include "MetaStore/MetaStoreCache/EvictionLimitChecker.h"
#include "MetaStore/MetaStoreCache/EvictionObserversManager.h"
#include "MetaStore/MetaStoreCache/StaleTimeRecord.h"
#include "ManualClock.h"
#include "ThrownBy.h"
#include "StoreTestChain.h"
#include "unit/MetaStoreCache/CacheTestSupport.h"

using CacheTest::AppRange;
using CacheTest::LmdbCacheChain;

namespace {

using std::chrono::microseconds;

TEST(EvictionLimitChecker, StopConditionWinsAlways) {
  auto clock = std::make_shared<ManualClock>(std::chrono::seconds(1000));
  EvictionLimitChecker checker(
      1, [] { return true; }, clock);
  EXPECT_TRUE(checker.IsLimitReached());  // before Start and unarmed
  checker.Start();
  checker.ArmTimeLimit();
  EXPECT_TRUE(checker.IsLimitReached());
}

TEST(EvictionLimitChecker, TimeLimitCountsFromStartOnceArmed) {
  struct Case {
    const char* name;
    uint64_t limitMs;
    bool armed;
    microseconds elapsed;
    bool reached;
  };
  const std::vector<Case> cases = {
      {"no limit", 0, true, microseconds(10'000'000), false},
      {"not armed", 1, false, microseconds(10'000), false},
      {"armed, at the limit", 1, true, microseconds(1000), false},
      {"armed, past the limit", 1, true, microseconds(1001), true},
      {"armed, within", 5, true, microseconds(4999), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<ManualClock>(std::chrono::seconds(1000));
    EvictionLimitChecker checker(
        c.limitMs, [] { return false; }, clock);
    checker.Start();
    // Arming later does not restart the count.
    clock->Advance(c.elapsed);
    if (c.armed) checker.ArmTimeLimit();
    EXPECT_EQ(checker.IsLimitReached(), c.reached);
  }
}

TEST(EvictionLimitChecker, DefaultClockIsTheSteadyClock) {
  EvictionLimitChecker checker(1, [] { return false; });
  checker.Start();
  checker.ArmTimeLimit();
  // Waits for the steady clock itself, which must move on: read after the
  // checker's start, it has passed the 1 ms limit by the checker's count too.
  const auto started = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - started < std::chrono::milliseconds(2)) {
  }
  EXPECT_TRUE(checker.IsLimitReached());
}

TEST(EvictionObserversManager, NotifiesAcceptingObserversInRegistrationOrder) {
  EvictionObserversManager manager;
  std::vector<std::string> calls;
  auto observer = [&calls](const std::string& name) {
    return [&calls, name](const BoxedRange& range) { calls.push_back(name + " " + range.ToString()); };
  };
  auto all = [](const BoxedRange&) { return true; };
  EXPECT_EQ(manager.RegisterEvictionObserver(all, observer("one")), 1u);
  EXPECT_EQ(manager.RegisterEvictionObserver(all, observer("two")), 2u);
  EXPECT_EQ(manager.RegisterEvictionObserver(all, observer("three")), 3u);
  manager.DeregisterEvictionObserver(2);
  const BoxedRange onlyThis = AppRange("a", "b");
  EXPECT_EQ(
      manager.RegisterEvictionObserver([onlyThis](const BoxedRange& r) { return r == onlyThis; }, observer("four")),
      4u);

  manager.NotifyEvicted(AppRange("a", "b"));
  manager.NotifyEvicted(AppRange("c", "d"));
  const std::string ab = AppRange("a", "b").ToString();
  const std::string cd = AppRange("c", "d").ToString();
  EXPECT_EQ(calls, (std::vector<std::string>{"one " + ab, "three " + ab, "four " + ab, "one " + cd, "three " + cd}));
}

TEST(EvictionObserversManager, UnknownIdsAreRefused) {
  EvictionObserversManager manager;
  const uint32_t id =
      manager.RegisterEvictionObserver([](const BoxedRange&) { return true; }, [](const BoxedRange&) {});
  manager.DeregisterEvictionObserver(id);
  const Thrown thrown = ThrownBy<InvalidArgumentException>([&] { manager.DeregisterEvictionObserver(id); });
  EXPECT_TRUE(thrown.wrapped);
  EXPECT_EQ(thrown.message, "Invalid registration id");
  EXPECT_EQ(thrown.extras, (std::vector<std::string>{std::to_string(id)}));
  EXPECT_TRUE(ThrownBy<InvalidArgumentException>([&] { manager.DeregisterEvictionObserver(77); }).thrown);
}

// A stage above the index that can refuse commits, as a failing disk would.
struct StaleChain {
  StaleChain() {
    veto = std::make_unique<MetaStoreTest::PassStage>(chain.parent, "Veto", &journal);
    veto->SetLinks(nullptr, nullptr, chain.index.get(), nullptr);
    chain.index->SetLinks(nullptr, veto.get(), chain.bottom.get(), nullptr);
    veto->ConnectStages();
    journal.clear();
  }
  StaleTimeRecord Record() { return StaleTimeRecord(veto.get(), chain.Accessor()); }
  void Refuse() {
    veto->veto = [](const std::vector<MetaStoreUpdates*>&) { throw std::runtime_error("disk refused"); };
  }

  LmdbCacheChain chain;
  MetaStoreTest::Journal journal;
  std::unique_ptr<MetaStoreTest::PassStage> veto;
};

TEST(StaleTimeRecord, KeptOnDiskAndInMemoryTogether) {
  StaleChain stale;
  StaleTimeRecord record = stale.Record();
  record.Load();
  EXPECT_FALSE(record.Get().has_value());
  record.Clear();  // nothing held: nothing written
  EXPECT_TRUE(stale.journal.empty());

  record.Set(42);
  EXPECT_EQ(record.Get(), 42u);
  StaleTimeRecord reread = stale.Record();
  reread.Load();
  EXPECT_EQ(reread.Get(), 42u);

  record.Clear();
  EXPECT_FALSE(record.Get().has_value());
  StaleTimeRecord cleared = stale.Record();
  cleared.Load();
  EXPECT_FALSE(cleared.Get().has_value());
  EXPECT_TRUE(stale.chain.Keys(BoxedRange::FromKey(CacheIndexKeys::StaleTimeKey())).empty());
}

TEST(StaleTimeRecord, AFailedWriteLeavesMemoryAndDiskAsTheyWere) {
  StaleChain stale;
  StaleTimeRecord record = stale.Record();
  record.Set(7);
  stale.Refuse();
  EXPECT_THROW(record.Set(9), std::runtime_error);
  EXPECT_EQ(record.Get(), 7u);
  EXPECT_THROW(record.Clear(), std::runtime_error);
  EXPECT_EQ(record.Get(), 7u);
  StaleTimeRecord reread = stale.Record();
  reread.Load();
  EXPECT_EQ(reread.Get(), 7u);
}

}  // namespace
