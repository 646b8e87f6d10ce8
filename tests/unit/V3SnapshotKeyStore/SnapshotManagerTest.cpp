// The lookups of the V3 snapshot manager's base and the removal of a
// snapshot's stored keys from a real store in tuple order.
#include "KeyStore/V3/SnapshotKeyStore/SnapshotManager.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Common/Exceptions.h"
#include "Common/Tuple/TupleComparator.h"
#include "Common/Tuple/TupleElement.h"
#include "KeyStore/MemKeyStore/MemKeyStore.h"
#include "KeyStore/V3/ConsistentKeyStore/ConsistentKeyStore.h"
#include "KeyStore/V3/ConsistentKeyStore/ConsistentWriteBatch.h"
#include "KeyStore/V3/SnapshotKeyStore/SnapshotKvHelper.h"
#include "KeyStore/V3/VersionedKeyStore/VersionedRecords.h"
#include "ThrownBy.h"

namespace {

/// The base with its list filled by the test; the operations of the
/// concrete managers are out of scope here.
class ListedSnapshots : public V3::SnapshotManager {
 public:
  // The size counts store entries, not keys: a key leaves together with its index entry, so a
  // batch of 5000 holds 2500 keys.
  explicit ListedSnapshots(uint32_t batchSize = 5000) : SnapshotManager(batchSize) {}

  // Replaces the whole list, keeping the given order. Each version is derived from the id as
  // counter 100 + id of node 0, so id 5 must later answer 105.
  void Set(const std::vector<std::pair<uint32_t, uint8_t>>& records) {
    snapshots_.clear();
    for (const auto& [id, state] : records) {
      SnapshotInfo info;
      info.id = id;
      info.state = state;
      info.version.Add(Version(0, 100 + id));
      snapshots_.push_back(info);
    }
  }
  void Delete(V3::ConsistentKeyStoreBase& store, uint32_t id, const OnKey& onKey, const AfterBatch& afterBatch) {
    DeleteSnapshotRange(store, id, onKey, afterBatch);
  }

  SnapshotList CreateSnapshot(const std::string&) override { return {}; }
  SnapshotList CreateScheduledSnapshot(const std::string&, const boost::uuids::uuid&) override { return {}; }
  SnapshotList DeleteSnapshot(uint32_t) override { return {}; }
  SnapshotList ListSnapshots() override { return snapshots_; }
  SnapshotStats GetSnapshotStats() const override { return {}; }
  std::vector<SnapshotEntry> RegisterSnapshotHandler(std::shared_ptr<Handler>) override { return {}; }
  void DeregisterSnapshotHandler(std::shared_ptr<Handler>) override {}
  void Open() override {}
  void CheckSnapshots() override {}
  void OnRemoteSnapshotUpdate(uint8_t, const ConstTuple&, const ConstTuple&, const ConstTuple&) override {}
  void RemoveStaleSnapshots() override {}
};

TEST(V3SnapshotManagerTest, ChainsAreTheSnapshotAndEveryNewerOne) {
  ListedSnapshots manager;
  EXPECT_TRUE(manager.GetSnapshotChain(5).empty()) << "empty list";
  manager.Set({{3, 1}, {5, 2}, {9, 1}});
  EXPECT_EQ(manager.GetSnapshotIds(), (std::vector<uint32_t>{3, 5, 9}));
  EXPECT_EQ(manager.GetSnapshotChain(5), (std::vector<uint32_t>{5, 9}));
  EXPECT_EQ(manager.GetSnapshotChain(9), (std::vector<uint32_t>{9}));
  EXPECT_EQ(manager.GetSnapshotChain(3), (std::vector<uint32_t>{3, 5, 9}));
  // Id 4 lies between two listed ids but is not listed itself. A chain starts at an existing
  // snapshot, so the answer is empty and not {5, 9}.
  EXPECT_TRUE(manager.GetSnapshotChain(4).empty());
}

TEST(V3SnapshotManagerTest, VersionsOfAnyStateAndUnknownIdsRefused) {
  ListedSnapshots manager;
  manager.Set({{3, 1}, {5, 2}});
  // The lookup goes by id alone and does not filter on the state. Get(0) reads the counter of node
  // 0, which Set made 100 + 5.
  EXPECT_EQ(manager.GetSnapshotVersion(5).Get(0), 105u) << "a DELETING record still answers";
  const auto thrown = ThrownBy<SnapshotDoesNotExistException>([&] { manager.GetSnapshotVersion(4); });
  EXPECT_EQ(thrown.message, "Snapshot does not exist");
  try {
    manager.GetSnapshotVersion(4);
  } catch (const SnapshotDoesNotExistException& e) {
    EXPECT_EQ(e.SnapshotId(), 4u);
  }
  manager.OnConfigChanged({});
  EXPECT_EQ(manager.GetSnapshotIds(), (std::vector<uint32_t>{3, 5}));
}

class SnapshotRemovalTest : public ::testing::Test {
 protected:
  Tuple User(uint32_t n) {
    Tuple key;
    key.Append(TupleElement("key " + std::to_string(n)));
    return key;
  }
  // Writes a snapshot's key and its index entry straight into the raw store, past the consistent
  // store on top, so one call adds two physical records. Both are built from the same snapshot,
  // user key and versions, which ties the entry to its key.
  void PutPhysical(uint32_t snapshot, uint32_t n) {
    const Tuple key = V3::MakeTaggedKey(snapshot, User(n), Version(1, n + 1), Version(1, n), KeyStoreOperation::Put);
    const Tuple value = User(n);
    raw_->Put(key.GetRange(), value.GetRange());
    const Tuple index = V3::MakeIndexKey(Version(1, n + 1), User(n), Version(1, n), snapshot);
    const char op = V3::IndexValueByte(KeyStoreOperation::Put);
    raw_->Put(index.GetRange(), MemRange(&op, 1));
  }
  // A live key gets no index entry here, so it adds one record where PutPhysical adds two.
  void PutLive(uint32_t n) {
    const Tuple key = V3::MakeDataKey(V3::RecordKind::Value, User(n), Version(1, n + 1), Version(1, n));
    raw_->Put(key.GetRange(), User(n).GetRange());
  }
  // Walks the physical records with an open range, whatever their kind, so index entries count
  // too.
  size_t Count() {
    size_t count = 0;
    for (auto it = raw_->GetIterator(KeyRange(), nullptr); it->IsValid(); it->MoveNext()) {
      ++count;
    }
    return count;
  }

  // Declared before store_, whose initializer reads it: members are initialized in declaration
  // order.
  std::shared_ptr<MemKeyStore> raw_ = std::make_shared<MemKeyStore>(std::make_shared<TupleComparator>());
  std::unique_ptr<V3::ConsistentKeyStoreBase> store_ = std::make_unique<V3::ConsistentKeyStoreAdapter>(raw_);
};

TEST_F(SnapshotRemovalTest, RemovesKeysAndIndexEntriesInBoundedBatches) {
  for (uint32_t n = 0; n < 6000; ++n) {
    PutPhysical(7, n);
  }
  for (uint32_t n = 0; n < 3; ++n) {
    PutPhysical(6, n);
    PutPhysical(8, n);
    PutLive(n);
  }
  // Two records for each of the three keys of snapshots 6 and 8 and one for each live key: 6 + 6 +
  // 3 = 15, so the store starts with 12015 records. The neighbours 6 and 8 sit on both sides of 7
  // and would show a range that reaches too far.
  const size_t others = 3 * 2 + 3 * 2 + 3;
  ASSERT_EQ(Count(), 12000 + others);

  ListedSnapshots manager(5000);
  int keys = 0;
  std::vector<size_t> afterEachBatch;
  manager.Delete(
      *store_, 7,
      [&](V3::ConsistentWriteBatchBase&, const ConstTuple& key, const ConstTuple&) {
        EXPECT_EQ(key.Get(1).GetUInt32(), 7u);
        ++keys;
      },
      [&] { afterEachBatch.push_back(Count()); });

  EXPECT_EQ(keys, 6000);
  // From 12015 records the batches leave 7015, then 2015, then 15: the last one holds the
  // remaining 1000 keys with their entries.
  EXPECT_EQ(afterEachBatch, (std::vector<size_t>{12000 + others - 5000, 12000 + others - 10000, others}))
      << "commits after the 2500th and 5000th key and at the end";
  EXPECT_EQ(Count(), others) << "other snapshots, their index entries and live keys stay";
}

TEST_F(SnapshotRemovalTest, ASnapshotWithoutKeysCommitsOneEmptyBatch) {
  PutPhysical(2, 1);
  ListedSnapshots manager;
  int keys = 0;
  int batches = 0;
  manager.Delete(
      *store_, 3, [&](V3::ConsistentWriteBatchBase&, const ConstTuple&, const ConstTuple&) { ++keys; },
      [&] { ++batches; });
  EXPECT_EQ(keys, 0);
  // The closing commit happens even with nothing to remove, and the callback follows it, so the
  // count is 1 and not 0.
  EXPECT_EQ(batches, 1);
  EXPECT_EQ(Count(), 2u);
}

}  // namespace
