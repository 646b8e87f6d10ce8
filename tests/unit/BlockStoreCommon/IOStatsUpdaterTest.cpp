// I/O statistics over the client's metadata store on a real LMDB file:
// totals recorded in memory, flushed as running totals, loaded by the next
// updater and summed over the records of every node.
#include "BlockStore/Common/IOStatsUpdater.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "Common/Exceptions.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "Common/Tuple/TupleElement.h"
#include "ConfigManager/BasicTypesKvHelper.h"
#include "KeyStore/MemKeyStore/TupleMemKeyStore.h"
#include "Metadata/KvHelpers/StatsKvHelper.h"
#include "MetadataTestSupport.h"

namespace BlockStore {
namespace {

class IOStatsUpdaterTest : public testing::Test {
 protected:
  IOStatsUpdaterTest() : saved_(CurrentKeyStackVersion().load()) { CurrentKeyStackVersion() = KeyStackV3; }
  ~IOStatsUpdaterTest() override { CurrentKeyStackVersion() = saved_; }

  std::unique_ptr<IOStatsUpdater> Make(NodeId node = 7, KelsumVersion version = KelsumVersion::V11) {
    auto updater = std::make_unique<IOStatsUpdater>(node, &store_.Store(), version);
    updater->LoadAll();
    return updater;
  }

  /// The stored total of this node, or none.
  std::optional<uint64_t> Stored(uint8_t type, std::optional<uint8_t> subType = std::nullopt, NodeId node = 7) {
    const Tuple key = StatsKvHelper(KeyStackV3).CreateIOStatsKey(node, type, subType);
    const auto found =
        store_.Store().GetIterator(KeyRangeQuery(TupleRange(key.GetRange(), key.GetRange()), kNoSnapshotId));
    if (!found->IsValid()) {
      return std::nullopt;
    }
    return BasicTypesKvHelper().DecodeUInt64(found->GetValue());
  }

  void PutRecord(NodeId node, uint8_t type, std::optional<uint8_t> subType, uint64_t value) {
    auto batch = store_.Store().CreateWriteBatch();
    batch->Put(StatsKvHelper(KeyStackV3).CreateIOStatsKey(node, type, subType),
               BasicTypesKvHelper().EncodeUInt64(value));
    store_.Store().Commit(batch);
  }

  MetadataTest::MetadataTestStore store_;
  KeyStackVersion saved_;
};

TEST_F(IOStatsUpdaterTest, PairsRecordTheSecondValueOnlyWithTheFirst) {
  auto updater = Make();
  updater->AddStatPair({20, std::nullopt}, 0, {21, std::nullopt}, 5);
  EXPECT_EQ(updater->Total({21, std::nullopt}), 0u);
  updater->AddStatPair({20, std::nullopt}, 3, {21, std::nullopt}, 0);
  EXPECT_EQ(updater->Total({20, std::nullopt}), 3u);
  EXPECT_EQ(updater->Total({21, std::nullopt}), 0u);

  updater->AddTransfer(1, 4096);
  EXPECT_EQ(updater->Total({1, std::nullopt}), 1u);
  EXPECT_EQ(updater->Total({0, std::nullopt}), 4096u);

  updater->AddRequestCountersA({1, 100, 0, 0, 0, 1});
  EXPECT_EQ(updater->Total({3, std::nullopt}), 1u);
  EXPECT_EQ(updater->Total({2, std::nullopt}), 100u);
  EXPECT_EQ(updater->Total({12, std::nullopt}), 1u);
  EXPECT_EQ(updater->Total({11, std::nullopt}), 0u);
  updater->AddRequestCountersB({0, 0, 2, 20, 3, 0});
  EXPECT_EQ(updater->Total({13, std::nullopt}), 2u);
  EXPECT_EQ(updater->Total({14, std::nullopt}), 20u);
  EXPECT_EQ(updater->Total({15, std::nullopt}), 3u);
  EXPECT_EQ(updater->Total({8, std::nullopt}), 0u);
  updater->AddRequestCountersBSub0({4, 40, 0, 0, 0, 0});
  EXPECT_EQ(updater->Total({8, uint8_t{0}}), 4u);
  EXPECT_EQ(updater->Total({7, uint8_t{0}}), 40u);
  EXPECT_EQ(updater->Total({8, std::nullopt}), 0u);
}

TEST_F(IOStatsUpdaterTest, FlushWritesRunningTotalsOnceAndTheNextStartLoadsThem) {
  PutRecord(7, 0, std::nullopt, 500);
  auto updater = Make();
  updater->AddTransfer(2, 20);
  updater->Flush();
  EXPECT_EQ(Stored(0), 520u);
  EXPECT_EQ(Stored(1), 2u);
  EXPECT_EQ(Stored(3), std::nullopt);  // never recorded, never written

  // Nothing changed: the second flush writes nothing, so a record changed
  // behind the updater's back keeps its value.
  PutRecord(7, 0, std::nullopt, 9);
  updater->Flush();
  EXPECT_EQ(Stored(0), 9u);

  // A new updater (the log store of the next start) loads the stored totals.
  updater.reset();
  PutRecord(7, 1, std::nullopt, 40);
  auto reloaded = Make();
  EXPECT_EQ(reloaded->Total({0, std::nullopt}), 9u);
  EXPECT_EQ(reloaded->Total({1, std::nullopt}), 40u);
}

TEST_F(IOStatsUpdaterTest, SumsOverEveryNode) {
  PutRecord(3, 0, std::nullopt, 10);
  PutRecord(9, 0, std::nullopt, 32);
  PutRecord(9, 16, std::nullopt, 5);
  PutRecord(3, 16, uint8_t{0}, 6);
  PutRecord(3, 9, uint8_t{0}, 1000);  // no sub-type counter of its own
  auto updater = Make();
  updater->AddRequestCountersA({1, 100, 0, 0, 0, 0});
  updater->Flush();
  const IOStats stats = updater->GetIOStats();
  EXPECT_EQ(stats.counters[0], 42u);
  EXPECT_EQ(stats.counters[5], 1u);    // type 3
  EXPECT_EQ(stats.counters[6], 100u);  // type 2
  EXPECT_EQ(stats.counters[16], 5u);   // type 16
  EXPECT_EQ(stats.counters[22], 6u);   // type 16, sub-type 0
  uint64_t sum = 0;
  for (const uint64_t counter : stats.counters) {
    sum += counter;
  }
  EXPECT_EQ(sum, 42u + 1 + 100 + 5 + 6);

  PutRecord(3, 8, uint8_t{1}, 1);
  EXPECT_THROW(updater->GetIOStats(), NotImplementedException);
}

TEST_F(IOStatsUpdaterTest, SubTypeTotalsOnlyFromKelsumNine) {
  PutRecord(7, 8, uint8_t{0}, 11);
  EXPECT_EQ(Make(7, KelsumVersion::V9)->Total({8, uint8_t{0}}), 11u);
  auto older = Make(7, KelsumVersion::V8);
  EXPECT_EQ(older->Total({8, uint8_t{0}}), 0u);
  // A total that was never loaded is written under its own key all the same.
  older->AddRequestCountersBSub0({1, 0, 0, 0, 0, 0});
  older->Flush();
  EXPECT_EQ(Stored(8, uint8_t{0}), 1u);
}

TEST_F(IOStatsUpdaterTest, AKelsumBelowFormat4KeepsItsTotalsInThatFormatsRecords) {
  const KeyStackVersion saved = CurrentKeyStackVersion().exchange(MakeKeyStackVersion(KelsumVersion::V3));
  // The format's key store keeps values as plain bytes, as the in-memory
  // store does; the metadata store of later formats holds tuples only.
  TupleMemKeyStore keys;
  {
    auto updater = std::make_unique<IOStatsUpdater>(7, &keys, KelsumVersion::V3);
    updater->LoadAll();
    updater->AddTransfer(2, 8192);
    updater->AddRequestCountersA({1, 100, 0, 0, 0, 0});
    updater->Flush();
  }
  const StatsKvHelperV3 records;
  const auto stored = [&](uint8_t type) -> std::optional<uint64_t> {
    const Tuple key = records.CreateIOStatsKey(7, type, std::nullopt);
    const auto found = keys.GetIterator(KeyRangeQuery(TupleRange(key.GetRange(), key.GetRange()), kNoSnapshotId));
    if (!found->IsValid()) {
      return std::nullopt;
    }
    return records.ParseStatValue(found->GetValue());
  };
  EXPECT_EQ(stored(1), 2u);
  EXPECT_EQ(stored(0), 8192u);
  EXPECT_EQ(stored(3), 1u);
  // The next updater of the node loads them, and the sums read them back.
  IOStatsUpdater again(7, &keys, KelsumVersion::V3);
  again.LoadAll();
  EXPECT_EQ(again.Total({1, std::nullopt}), 2u);
  const IOStats stats = again.GetIOStats();
  EXPECT_EQ(stats.counters.at(*IOStats::Position(0)), 8192u);
  EXPECT_EQ(stats.counters.at(*IOStats::Position(2)), 100u);
  CurrentKeyStackVersion() = saved;
}

}  // namespace
}  // namespace BlockStore
