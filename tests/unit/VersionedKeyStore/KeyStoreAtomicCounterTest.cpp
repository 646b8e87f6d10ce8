#include "KeyStore/V3/VersionedKeyStore/KeyStoreAtomicCounter.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "LogCapture.h"

#include "Common/BasicTypes/Version.h"
#include "VersionedTestSupport.h"
#include "ConsistentKeyStoreTestSupport.h"

namespace {

using namespace versioned_test;

int64_t Stored(MemConsistentStore& db, const std::string& name) {
  MutableBuffer buffer;
  const ConstTuple value(db.store.Get(V3::MakeAtomicCounterKey(name).GetRange(), &buffer));
  return static_cast<int64_t>(value.Get(0).GetUInt64());
}

TEST(KeyStoreAtomicCounterTest, ChangesReturnTheOldValueAndPersistTheNew) {
  MemConsistentStore db;
  V3::KeyStoreAtomicCounter counter(&db.store, 100, {});
  counter.Load();
  EXPECT_EQ(counter.Increment("A", 5), 100);
  EXPECT_EQ(Stored(db, "A"), 105);
  EXPECT_EQ(counter.Exchange("A", 9), 105);
  LogCapture log("KeyStoreAtomicCounter");
  EXPECT_EQ(counter.ClampToMin("A", 5), 9);
  EXPECT_EQ(log.Count(6, "Counter A clamped to lower bound 5 and equals 9"), 1);
  EXPECT_EQ(counter.ClampToMin("A", 20), 9);
  EXPECT_EQ(Stored(db, "A"), 20);
  EXPECT_EQ(counter.Increment("", 1), 100) << "the empty name is a name";
  EXPECT_TRUE(db.ChecksumMatches());

  // A new counter object reads what the first one wrote.
  V3::KeyStoreAtomicCounter again(&db.store, 0, {});
  again.Load();
  EXPECT_EQ(again.GetCached("A"), 20);
  EXPECT_EQ(again.GetCached(""), 101);
}

TEST(KeyStoreAtomicCounterTest, DefaultsAreCreatedOnlyWhenMissing) {
  MemConsistentStore db;
  {
    V3::KeyStoreAtomicCounter counter(&db.store, 0, {});
    counter.Load();
    counter.Exchange("X", 7);
  }
  V3::KeyStoreAtomicCounter counter(&db.store, 0, {{"X", 1}, {"Y", 1}});
  counter.Load();
  EXPECT_EQ(counter.GetCached("X"), 7);
  EXPECT_EQ(counter.GetCached("Y"), 1);
  EXPECT_EQ(Stored(db, "X"), 7);
  EXPECT_EQ(Stored(db, "Y"), 1);
  EXPECT_TRUE(db.ChecksumMatches());
}

TEST(KeyStoreAtomicCounterTest, NodeIndexStopsAtTheLimit) {
  MemConsistentStore db;
  V3::KeyStoreAtomicCounter counter(&db.store, 0, {});
  counter.Load();
  counter.SetNodeIdReservedCount(10);
  const int64_t limit = static_cast<int64_t>(GetMaxAssignableNodeId()) - 10;
  counter.Exchange("NodeIndex", limit - 1);
  LogCapture log("KeyStoreAtomicCounter");
  EXPECT_EQ(counter.Increment("NodeIndex", 1), limit - 1);
  EXPECT_EQ(counter.Increment("NodeIndex", 1), -1);
  EXPECT_EQ(log.Count(3, "Counter NodeIndex failed to increment"), 1);
  EXPECT_EQ(counter.GetCached("NodeIndex"), limit);
  EXPECT_EQ(Stored(db, "NodeIndex"), limit);
  // Other counters have no limit.
  EXPECT_EQ(counter.Exchange("Other", limit + 5), 0);
}

TEST(KeyStoreAtomicCounterTest, ReservedCountIsKeptWithinBounds) {
  MemConsistentStore db;
  V3::KeyStoreAtomicCounter counter(&db.store, 0, {});
  LogCapture log("KeyStoreAtomicCounter");
  counter.SetNodeIdReservedCount(3);
  EXPECT_EQ(log.Count(4, "NodeId reserved count 3 out of range, clamped to 10"), 1);
  counter.SetNodeIdReservedCount(-1);
  EXPECT_EQ(log.Count(4, "out of range, clamped to " + std::to_string(GetMaxNodeIdReservedCount())), 1);
}

TEST(KeyStoreAtomicCounterTest, FailedWriteLeavesTheCounterAsItWas) {
  auto mem = std::make_shared<consistent_test::FaultyMemStore>();
  V3::ConsistentKeyStore store(V3::ConsistentKeyStoreParams(0, std::shared_ptr<KeyStore>(mem), true, NodeInfo()));
  V3::KeyStoreAtomicCounter counter(&store, 0, {});
  counter.Load();
  counter.Exchange("A", 1);
  const Tuple key = V3::MakeAtomicCounterKey("A");
  mem->poisonKey = std::string(key.Data(), key.DataSize());
  EXPECT_THROW(counter.Increment("A", 1), std::runtime_error);
  EXPECT_EQ(counter.GetCached("A"), 1) << "the cache follows the store, not the failed write";
  mem->poisonKey.clear();
  EXPECT_EQ(counter.Increment("A", 1), 1);
  // The previous value stated at that write was the stored one.
  EXPECT_TRUE(store.GetChecksum() == store.CalculateActualChecksum());
}

}  // namespace
