// The stored snapshot list: records and the id counter written through a
// metadata store on a real LMDB file, read back after the store is opened
// again, in both record formats; and the client's fetch-and-pin before reads.
#include "MetaStore/MetaStoreSnapshot/SnapshotConfig.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "Common/Exceptions.h"
#include "KeyStore/Common/KeyRangeQuery.h"
#include "KeyStore/V3/SnapshotKeyStore/SnapshotKvHelper.h"
#include "MetaStore/Interface/MetaStoreCacheControl.h"
#include "unit/MetaStoreSnapshot/SnapshotTestSupport.h"

namespace SnapshotTest {
namespace {

const KelsumVersion kCurrent(4);

boost::uuids::uuid Uuid(uint8_t first) {
  boost::uuids::uuid id{};
  id.data[0] = first;
  id.data[15] = 0xAB;
  return id;
}

VersionVector Vector(std::initializer_list<Version> entries) {
  VersionVector vector;
  for (const Version& entry : entries) {
    vector.Add(entry);
  }
  return vector;
}

class SnapshotConfigTest : public ::testing::Test {
 protected:
  SnapshotConfigTest() { meta_.Store().Open(); }

  void Reopen() {
    meta_.Reopen();
    meta_.Store().Open();
  }

  /// The stored value of a key, read through the store.
  Tuple StoredValue(const Tuple& key) {
    auto it = meta_.Store().GetIterator(KeyRangeQuery(TupleRange(key.GetRange(), key.GetRange()), kNoSnapshotId));
    EXPECT_TRUE(it->IsValid());
    return it->IsValid() ? Tuple(it->GetValue()) : Tuple();
  }

  void PutRaw(const Tuple& key, const Tuple& value) {
    auto batch = meta_.Store().CreateWriteBatch();
    batch->Put(key, value);
    meta_.Store().Commit(batch);
  }

  LmdbMetaStore meta_;
};

TEST_F(SnapshotConfigTest, AnEmptyStoreHasNoSnapshotsAndGivesIdOneFirst) {
  SnapshotConfig config(&meta_.Store(), kCurrent);
  EXPECT_TRUE(config.ReadSnapshots().empty());
  EXPECT_EQ(config.ReadNextSnapshotId(), 1u);

  const SnapshotInfo first = config.WriteNewSnapshot("first", Vector({Version(0, 30)}), 1234, Uuid(0));
  EXPECT_EQ(first.id, 1u);
  EXPECT_EQ(first.state, static_cast<uint8_t>(SnapshotState::ACTIVE));
  EXPECT_EQ(first.label, "first");
  EXPECT_EQ(first.creationTime, 1234u);
  EXPECT_EQ(config.ReadNextSnapshotId(), 2u);
  EXPECT_EQ(StoredValue(MakeNextIdKey()).Get(0).GetUInt32(), 2u);
  EXPECT_EQ(config.ReadSnapshots(), SnapshotList{first});
}

TEST_F(SnapshotConfigTest, RecordsAndTheCounterSurviveReopeningAndIdsAreNeverReused) {
  {
    SnapshotConfig config(&meta_.Store(), kCurrent);
    config.WriteNewSnapshot("one", Vector({Version(0, 10)}), 1, Uuid(0));
    config.WriteNewSnapshot("two", Vector({Version(0, 20)}), 2, Uuid(7));
    config.EraseSnapshot(2);
  }
  Reopen();
  SnapshotConfig config(&meta_.Store(), kCurrent);
  const SnapshotList left = config.ReadSnapshots();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, 1u);
  EXPECT_EQ(left[0].label, "one");
  EXPECT_EQ(config.ReadNextSnapshotId(), 3u);
  EXPECT_EQ(config.WriteNewSnapshot("three", Vector({Version(0, 30)}), 3, Uuid(0)).id, 3u);
}

TEST_F(SnapshotConfigTest, OnlyTheNodeZeroCounterIsStored) {
  SnapshotConfig config(&meta_.Store(), kCurrent);
  struct Case {
    VersionVector given;
    VersionVector readBack;
  };
  const std::vector<Case> cases = {
      {Vector({Version(0, 7), Version(4, 9)}), Vector({Version(0, 7)})},
      {Vector({Version(4, 9)}), Vector({Version(0, 0)})},
      {VersionVector(), Vector({Version(0, 0)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.given));
    const SnapshotInfo written = config.WriteNewSnapshot("v", c.given, 5, Uuid(0));
    // The caller gets the whole vector back; the store keeps node 0 only.
    EXPECT_EQ(written.version, c.given);
    const SnapshotList stored = config.ReadSnapshots();
    EXPECT_EQ(stored.back().version, c.readBack);
  }
}

TEST_F(SnapshotConfigTest, EveryFieldRoundTripsAndRecordsComeInIdOrder) {
  SnapshotConfig config(&meta_.Store(), kCurrent);
  std::vector<SnapshotInfo> records;
  for (uint32_t id : {30u, 2u, 17u}) {
    SnapshotInfo info;
    info.id = id;
    info.state = static_cast<uint8_t>(id == 17 ? SnapshotState::DELETING : SnapshotState::ACTIVE);
    info.label = "label (" + std::to_string(id) + ")";
    info.version = Vector({Version(0, 100 + id)});
    info.creationTime = 1'700'000'000'000'000'000ULL + id;
    info.scheduleId = Uuid(static_cast<uint8_t>(id));
    config.WriteSnapshot(info);
    records.push_back(info);
  }
  const SnapshotList stored = config.ReadSnapshots();
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0], records[1]);
  EXPECT_EQ(stored[1], records[2]);
  EXPECT_EQ(stored[2], records[0]);
  // WriteSnapshot leaves the counter alone.
  EXPECT_EQ(config.ReadNextSnapshotId(), 1u);
}

TEST_F(SnapshotConfigTest, ValuesWithoutAScheduleReadAsManualSnapshots) {
  SnapshotConfig config(&meta_.Store(), kCurrent);
  const std::string label = "old";
  const MemRange labelBytes(label.data(), label.size());
  PutRaw(MakeSnapshotKey(1), Fixed({TupleElement(uint8_t{1}), TupleElement(labelBytes), TupleElement(Version(0, 5)),
                                    TupleElement(uint64_t{9})}));
  PutRaw(MakeSnapshotKey(2), Fixed({TupleElement(uint8_t{1}), TupleElement(labelBytes), TupleElement(Version(0, 6)),
                                    TupleElement(uint64_t{9}), TupleElement::Empty()}));
  const SnapshotList stored = config.ReadSnapshots();
  ASSERT_EQ(stored.size(), 2u);
  for (const SnapshotInfo& info : stored) {
    EXPECT_TRUE(info.scheduleId.is_nil());
    EXPECT_FALSE(info.IsScheduled());
    EXPECT_EQ(info.label, "old");
  }
  EXPECT_EQ(stored[1].version, Vector({Version(0, 6)}));
}

TEST_F(SnapshotConfigTest, ARecordValueMissingAFieldFailsTheRead) {
  SnapshotConfig config(&meta_.Store(), kCurrent);
  PutRaw(MakeSnapshotKey(1), Fixed({TupleElement(uint8_t{1}), TupleElement(MemRange("x", 1))}));
  EXPECT_THROW(config.ReadSnapshots(), std::out_of_range);
}

TEST_F(SnapshotConfigTest, TheFormatSelectsTheValueEncodingUnderTheSameKeys) {
  struct Case {
    uint16_t format;
    TupleElementType versionElement;
  };
  // Below 4 the V3 value (the whole vector as a blob); 4 and above a Version.
  const std::vector<Case> cases = {
      {3, TupleElementType::MemRange}, {4, TupleElementType::Version}, {10, TupleElementType::Version}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    // One store per format: a store holds the records of its own format only.
    LmdbMetaStore meta;
    meta.Store().Open();
    SnapshotConfig config(&meta.Store(), KelsumVersion(c.format));
    const VersionVector version = Vector({Version(0, 3), Version(2, 8)});
    const SnapshotInfo info = config.WriteNewSnapshot("f", version, 1, Uuid(1));
    const Tuple key = MakeSnapshotKey(info.id);
    auto stored = meta.Store().GetIterator(KeyRangeQuery(TupleRange(key.GetRange(), key.GetRange()), kNoSnapshotId));
    ASSERT_TRUE(stored->IsValid());
    EXPECT_EQ(stored->GetValue().Get(2).GetType(), c.versionElement);
    const SnapshotInfo read = config.ReadSnapshots().back();
    EXPECT_EQ(read.id, info.id);
    EXPECT_EQ(read.label, "f");
    EXPECT_EQ(read.scheduleId, Uuid(1));
    // The V3 value keeps every entry of the vector, the current one node 0.
    EXPECT_EQ(read.version, c.format < 4 ? version : Vector({Version(0, 3)}));
  }
}

/// The cache's side as the client configuration uses it: counts fetches and
/// pins, and can refuse the pin.
class RecordingCacheControl final : public MetaStoreCacheControl {
 public:
  void RegisterRequestBuilder(RequestBuilder) override {}
  void RegisterCachePrefetcher(std::unique_ptr<CachePrefetcher>) override {}
  void SetOfflineMode(bool) override {}
  void SetEvictionEnabled(bool) override {}
  void DropCache() override {}
  void PinRanges(const std::vector<TupleRange>& ranges, MetaStorePinType type) override {
    ++pins;
    if (refusePin) {
      ORVIK_THROW(InvalidArgumentException("Hard pin range after eviction has started"));
    }
    pinned = ranges;
    pinType = type;
  }
  void UnpinRanges(const std::vector<TupleRange>&) override {}
  uint64_t GetCacheSize() const override { return 0; }
  void FetchRange(const TupleRange& range) override { fetched.push_back(range); }

  std::vector<TupleRange> fetched;
  std::vector<TupleRange> pinned;
  MetaStorePinType pinType = MetaStorePinType::SoftPin;
  int pins = 0;
  bool refusePin = false;
};

TEST_F(SnapshotConfigTest, TheClientFetchesTheRecordsOnEveryReadAndPinsThemOnce) {
  RecordingCacheControl cache;
  ClientSnapshotConfig config(&meta_.Store(), &cache, KelsumVersion(10));
  config.WriteNewSnapshot("c", Vector({Version(0, 1)}), 1, Uuid(0));
  const TupleRange records = MakeSnapshotsRange();

  cache.refusePin = true;
  EXPECT_THROW(config.ReadSnapshots(), InvalidArgumentException);
  EXPECT_FALSE(config.IsPinned());

  cache.refusePin = false;
  EXPECT_EQ(config.ReadSnapshots().size(), 1u);
  EXPECT_EQ(config.ReadSnapshots().size(), 1u);
  EXPECT_TRUE(config.IsPinned());
  EXPECT_EQ(cache.fetched.size(), 3u);
  EXPECT_EQ(cache.pins, 2);
  ASSERT_EQ(cache.pinned.size(), 1u);
  EXPECT_EQ(cache.pinned[0].ToString(), records.ToString());
  EXPECT_EQ(cache.fetched[2].ToString(), records.ToString());
  EXPECT_EQ(cache.pinType, MetaStorePinType::HardPin);
}

}  // namespace
}  // namespace SnapshotTest
