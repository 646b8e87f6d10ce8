#include "KeyStore/V3/ConsistentKeyStore/ConsistentKeyStore.h"

#include <sys/mount.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LogCapture.h"

#include "ThrownBy.h"

#include "ConsistentKeyStoreTestSupport.h"
#include "FileTestSupport.h"

namespace {

using namespace consistent_test;
using keystore_test::TempDir;
using keystore_test::Text;

constexpr int kNotice = 5;
constexpr int kWarning = 4;
constexpr int kError = 3;

class ConsistentKeyStoreTest : public ::testing::Test {
 protected:
  std::unique_ptr<V3::ConsistentKeyStore> Open(bool newStore, NodeInfo node = NodeOfVersion(1, 30, 0),
                                               std::optional<V3::ChecksumProgress> progress = std::nullopt) {
    return std::make_unique<V3::ConsistentKeyStore>(V3::ConsistentKeyStoreParams(
        0, std::shared_ptr<KeyStore>(lmdb_), newStore, node, reports_.Callback(), std::move(progress)));
  }

  // An existing store whose record of a clean close is checked, not trusted.
  std::unique_ptr<V3::ConsistentKeyStore> OpenChecking() {
    V3::ConsistentKeyStoreParams params(0, std::shared_ptr<KeyStore>(lmdb_), false, NodeOfVersion(1, 30, 0),
                                        reports_.Callback());
    params.verifyCleanRecord = true;
    return std::make_unique<V3::ConsistentKeyStore>(std::move(params));
  }

  // The record's value as (checksum, flag), read straight from LMDB.
  std::pair<Digest, int> Record() {
    MutableBuffer buffer;
    const ConstTuple value(lmdb_->Get(Bytes(RecordKey()), &buffer, nullptr));
    Digest digest{};
    const MemRange blob = value.Get(0).GetMemRange();
    EXPECT_EQ(blob.Size(), 16u);
    std::copy(blob.Begin(), blob.End(), reinterpret_cast<char*>(digest.data()));
    return {digest, value.Get(1).GetUInt8()};
  }

  void PutRecordValue(const std::string& value) { lmdb_->Put(Bytes(RecordKey()), Bytes(value)); }

  TempDir dir_;
  std::shared_ptr<LMDBStore> lmdb_ = OpenLmdb(dir_.Path());
  Reports reports_;
};

TEST_F(ConsistentKeyStoreTest, NewStoreWritesZeroChecksumDirtyAndCleanOnClose) {
  LogCapture log("ConsistentKeyStore");
  auto store = Open(true);
  EXPECT_EQ(log.Count(kNotice, "Starting with empty metadata."), 1);
  EXPECT_EQ(log.Count(kNotice, "Persisted checksum: 00-00-00-00-00-00-00-00-00-00-00-00-00-00-00-00 (dirty)."), 1);
  EXPECT_EQ(Record(), std::make_pair(Digest{}, 1));
  store.reset();
  EXPECT_EQ(Record(), std::make_pair(Digest{}, 0));

  auto reopened = Open(false);
  EXPECT_EQ(log.Count(kNotice, "Valid database checksum (graceful exit): "), 1);
  EXPECT_EQ(reopened->GetStats().checksummedKeys, 0u) << "a clean record is taken without a scan";
  EXPECT_TRUE(reports_.calls.empty());
}

TEST_F(ConsistentKeyStoreTest, CommitsKeepTheChecksumEqualToTheContent) {
  auto store = Open(true);
  auto batch = store->CreateWriteBatch();
  for (int i = 0; i < 50; ++i) {
    batch->Put(Bytes(Key("k" + std::to_string(i))), Bytes(Value("v" + std::to_string(i))), std::nullopt);
  }
  store->CommitWrites(batch);
  // Replace some values, delete others, in one batch and as single writes.
  batch = store->CreateWriteBatch();
  for (int i = 0; i < 10; ++i) {
    batch->Put(Bytes(Key("k" + std::to_string(i))), Bytes(Value("new")), Bytes(Value("v" + std::to_string(i))));
  }
  for (int i = 10; i < 20; ++i) {
    batch->Delete(Bytes(Key("k" + std::to_string(i))), Bytes(Value("v" + std::to_string(i))));
  }
  store->CommitWrites(batch);
  store->Put(Bytes(Key("k30")), Bytes(Value("single")), Bytes(Value("v30")));
  store->Delete(Bytes(Key("k31")), Bytes(Value("v31")));

  const Digest expected = RawChecksum(*lmdb_, RecordKey());
  EXPECT_EQ(store->GetChecksum(), expected);
  EXPECT_EQ(store->CalculateActualChecksum(), expected);
  EXPECT_EQ(Record(), std::make_pair(expected, 1));
  EXPECT_EQ(store->GetStats().committedOperations, 72u);
  EXPECT_EQ(Content(*lmdb_, RecordKey()).size(), 39u);

  store.reset();
  EXPECT_EQ(Record(), std::make_pair(expected, 0));
  auto reopened = Open(false);
  EXPECT_EQ(reopened->GetChecksum(), expected);
  EXPECT_TRUE(reports_.calls.empty());
}

// Raw one-byte and empty values, as index entries and deletions carry them,
// each written an odd and an even number of times in one batch, replaced,
// deleted and put again.
TEST_F(ConsistentKeyStoreTest, RepeatedShortValuesKeepTheChecksumEqualToTheContent) {
  auto store = Open(true);
  const std::vector<std::string> values = {std::string(), std::string(1, '\x01'), std::string(1, '\x02'),
                                           std::string(1, '\0'), std::string(1, '\xFF')};
  auto batch = store->CreateWriteBatch();
  for (size_t v = 0; v < values.size(); ++v) {
    // 1, 2, 3, ... keys with the same value.
    for (size_t n = 0; n <= v; ++n) {
      batch->Put(Bytes(Key("k" + std::to_string(v) + "-" + std::to_string(n))), Bytes(values[v]), std::nullopt);
    }
  }
  store->CommitWrites(batch);
  EXPECT_EQ(store->GetChecksum(), RawChecksum(*lmdb_, RecordKey()));

  batch = store->CreateWriteBatch();
  batch->Put(Bytes(Key("k1-0")), Bytes(values[2]), Bytes(values[1]));
  batch->Put(Bytes(Key("k1-1")), Bytes(Value("long")), Bytes(values[1]));
  batch->Delete(Bytes(Key("k2-0")), Bytes(values[2]));
  batch->Delete(Bytes(Key("k0-0")), Bytes(values[0]));
  batch->Put(Bytes(Key("k9")), Bytes(values[4]), std::nullopt);
  store->CommitWrites(batch);
  store->Put(Bytes(Key("k0-0")), Bytes(values[3]), std::nullopt);

  const Digest expected = RawChecksum(*lmdb_, RecordKey());
  EXPECT_EQ(store->GetChecksum(), expected);
  EXPECT_EQ(store->CalculateActualChecksum(), expected);
}

TEST_F(ConsistentKeyStoreTest, ContradictingPreviousValueLeavesTheStoreAsItWas) {
  auto store = Open(true);
  store->Put(Bytes(Key("a")), Bytes(Value("1")), std::nullopt);
  const auto before = Content(*lmdb_, RecordKey());
  const Digest checksum = store->GetChecksum();

  auto batch = store->CreateWriteBatch();
  batch->Put(Bytes(Key("a")), Bytes(Value("2")), Bytes(Value("1")));
  EXPECT_EQ(MessageOf<AssertionFailedException>(
                [&] { batch->Put(Bytes(Key("a")), Bytes(Value("3")), Bytes(Value("other"))); }),
            std::string("Passed two different old values for the same key in put operation!"));
  EXPECT_EQ(Content(*lmdb_, RecordKey()), before);
  EXPECT_EQ(store->GetChecksum(), checksum);
  // The batch is still whole: committing it applies what was accepted.
  store->CommitWrites(batch);
  EXPECT_EQ(Content(*lmdb_, RecordKey()).at(Key("a")), Value("2"));
  EXPECT_EQ(store->CalculateActualChecksum(), store->GetChecksum());
}

TEST_F(ConsistentKeyStoreTest, DamagedRecordIsReportedOnceAndRecalculated) {
  const std::vector<std::pair<const char*, std::string>> damaged = {
      {"8-byte blob", TupleBytes({MemRange("12345678", 8), uint8_t{0}})},
      {"three elements", TupleBytes({MemRange("1234567890123456", 16), uint8_t{0}, uint8_t{0}})},
      {"flag 2", TupleBytes({MemRange("1234567890123456", 16), uint8_t{2}})},
      {"not a tuple", std::string("\xee\x01\x02", 3)},
      {"truncated element", TupleBytes({MemRange("1234567890123456", 16), uint8_t{0}}).substr(0, 10)},
  };
  {
    auto store = Open(true);
    store->Put(Bytes(Key("a")), Bytes(Value("1")), std::nullopt);
  }
  const Digest expected = RawChecksum(*lmdb_, RecordKey());
  for (const auto& [name, value] : damaged) {
    SCOPED_TRACE(name);
    reports_.calls.clear();
    PutRecordValue(value);
    auto store = Open(false);
    ASSERT_EQ(reports_.calls.size(), 1u);
    EXPECT_EQ(reports_.calls[0].first, KeyStoreCorruptionError::CorruptedChecksumKey);
    EXPECT_EQ(reports_.calls[0].second, "Detected invalid checksum key-value pair!");
    EXPECT_EQ(store->GetChecksum(), expected);
    EXPECT_EQ(store->GetStats().checksummedKeys, 1u);
  }
}

TEST_F(ConsistentKeyStoreTest, MissingRecordIsReportedFromVersion125On) {
  lmdb_->Put(Bytes(Key("a")), Bytes(Value("1")));
  const Digest expected = RawChecksum(*lmdb_, RecordKey());
  struct Case {
    NodeInfo node;
    bool reported;
  };
  for (const Case& c : {Case{NodeOfVersion(1, 24, 9), false}, Case{NodeOfVersion(1, 25, 0), true}}) {
    SCOPED_TRACE(c.node.version.ToString());
    reports_.calls.clear();
    lmdb_->Delete(Bytes(RecordKey()));
    auto store = Open(false, c.node);
    ASSERT_EQ(reports_.calls.size(), c.reported ? 1u : 0u);
    if (c.reported) {
      EXPECT_EQ(reports_.calls[0].first, KeyStoreCorruptionError::MissingChecksum);
      EXPECT_EQ(reports_.calls[0].second, "Inconsistent local file index: missing metadata checksum.");
    }
    EXPECT_EQ(store->GetChecksum(), expected);
    EXPECT_EQ(Record(), std::make_pair(expected, 1));
  }
}

TEST_F(ConsistentKeyStoreTest, ValueChangedBehindTheStoresBackIsReportedAfterUncleanEnd) {
  LogCapture log("ConsistentKeyStore");
  auto first = Open(true);
  first->Put(Bytes(Key("a")), Bytes(Value("1")), std::nullopt);
  first->Put(Bytes(Key("b")), Bytes(Value("2")), std::nullopt);
  // The first object stays alive: its dirty record is what a crash leaves.
  lmdb_->Put(Bytes(Key("b")), Bytes(Value("tampered")));
  auto second = Open(false);
  EXPECT_EQ(log.Count(kWarning, "Ungraceful exit detected! Persisted checksum: "), 1);
  EXPECT_EQ(log.Count(kError, "Mismatched database checksum after ungraceful exit!"), 1);
  ASSERT_EQ(reports_.calls.size(), 1u);
  EXPECT_EQ(reports_.calls[0].first, KeyStoreCorruptionError::InvalidChecksum);
  EXPECT_EQ(reports_.calls[0].second, "Mismatched database checksum detected!");
  EXPECT_EQ(second->GetChecksum(), RawChecksum(*lmdb_, RecordKey()));
}

TEST_F(ConsistentKeyStoreTest, ACleanRecordCheckedOnRequestFindsAValueChangedAfterTheClose) {
  LogCapture log("ConsistentKeyStore");
  {
    auto first = Open(true);
    first->Put(Bytes(Key("a")), Bytes(Value("1")), std::nullopt);
    first->Put(Bytes(Key("b")), Bytes(Value("2")), std::nullopt);
  }
  {
    auto sound = OpenChecking();
    EXPECT_EQ(log.Count(kNotice, "Valid database checksum after graceful exit: "), 1);
    EXPECT_EQ(sound->GetStats().checksummedKeys, 2u);
    EXPECT_TRUE(reports_.calls.empty());
  }
  lmdb_->Put(Bytes(Key("b")), Bytes(Value("tampered")));
  auto checked = OpenChecking();
  EXPECT_EQ(log.Count(kError, "Mismatched database checksum after graceful exit!"), 1);
  ASSERT_EQ(reports_.calls.size(), 1u);
  EXPECT_EQ(reports_.calls[0].first, KeyStoreCorruptionError::InvalidChecksum);
  EXPECT_EQ(reports_.calls[0].second, "Mismatched database checksum detected!");
  // The store goes on with the checksum of what it holds.
  EXPECT_EQ(checked->GetChecksum(), RawChecksum(*lmdb_, RecordKey()));
}

TEST_F(ConsistentKeyStoreTest, PutWithoutPreviousOfExistingKeyIsCaughtAfterUncleanEnd) {
  auto first = Open(true);
  first->Put(Bytes(Key("a")), Bytes(Value("1")), std::nullopt);
  first->Put(Bytes(Key("a")), Bytes(Value("2")), std::nullopt);
  auto second = Open(false);
  ASSERT_EQ(reports_.calls.size(), 1u);
  EXPECT_EQ(reports_.calls[0].first, KeyStoreCorruptionError::InvalidChecksum);
}

TEST_F(ConsistentKeyStoreTest, UncleanEndOfAConsistentStoreRaisesNoAlarm) {
  LogCapture log("ConsistentKeyStore");
  auto first = Open(true);
  first->Put(Bytes(Key("a")), Bytes(Value("1")), std::nullopt);
  first->Put(Bytes(Key("a")), Bytes(Value("2")), Bytes(Value("1")));
  auto second = Open(false);
  EXPECT_EQ(log.Count(kNotice, "Valid database checksum after ungraceful exit: "), 1);
  EXPECT_TRUE(reports_.calls.empty());
}

TEST_F(ConsistentKeyStoreTest, ScanLeavesTheRecordOutAndReportsProgress) {
  auto store = Open(true);
  EXPECT_EQ(store->CalculateActualChecksum(), Digest{}) << "a store holding only the record sums to zero";
  for (int i = 0; i < 7; ++i) {
    store->Put(Bytes(Key("k" + std::to_string(i))), Bytes(Value("v")), std::nullopt);
  }
  store.reset();
  lmdb_->Put(Bytes(RecordKey()), Bytes(TupleBytes({MemRange("0123456789abcdef", 16), uint8_t{1}})));
  std::vector<uint64_t> calls;
  auto reopened =
      Open(false, NodeOfVersion(1, 30, 0), V3::ChecksumProgress{[&](uint64_t n) { calls.push_back(n); }, 3});
  EXPECT_EQ(calls, (std::vector<uint64_t>{0, 3, 6, 7}));
}

TEST_F(ConsistentKeyStoreTest, DefaultCallbackThrowsWithTheKindAppended) {
  {
    auto store = Open(true);
    store->Put(Bytes(Key("a")), Bytes(Value("1")), std::nullopt);
  }
  PutRecordValue(TupleBytes({MemRange("0123456789abcdef", 16), uint8_t{1}}));
  EXPECT_EQ(MessageOf<MetadataCorruptedException>([&] {
              V3::ConsistentKeyStore(
                  V3::ConsistentKeyStoreParams(0, std::shared_ptr<KeyStore>(lmdb_), false, NodeOfVersion(1, 30, 0)));
            }),
            std::string("Mismatched database checksum detected!(InvalidChecksum)"));
}

TEST(ConsistentKeyStoreFaultTest, FailedPutInABatchDoesNotSkewTheChecksum) {
  auto mem = std::make_shared<FaultyMemStore>();
  Reports reports;
  V3::ConsistentKeyStore store(
      V3::ConsistentKeyStoreParams(0, std::shared_ptr<KeyStore>(mem), true, NodeInfo(), reports.Callback()));
  for (const char* key : {"a", "b", "c"}) {
    store.Put(Bytes(Key(key)), Bytes(Value(std::string("old-") + key)), std::nullopt);
  }
  auto batch = store.CreateWriteBatch();
  mem->poisonKey = Key("b");
  batch->Put(Bytes(Key("a")), Bytes(Value("new")), Bytes(Value("old-a")));
  EXPECT_THROW(batch->Put(Bytes(Key("b")), Bytes(Value("new")), Bytes(Value("old-b"))), std::runtime_error);
  batch->Put(Bytes(Key("c")), Bytes(Value("new")), Bytes(Value("old-c")));
  store.CommitWrites(batch);
  EXPECT_EQ(store.GetChecksum(), store.CalculateActualChecksum());
  EXPECT_TRUE(reports.calls.empty());
}

// A commit the LMDB store refuses (here a key beyond its largest key size;
// a full disk makes the store wait for space instead of failing) leaves the
// checksum and the content as they were, now and after a restart.
TEST(ConsistentKeyStoreFailedCommitTest, FailedCommitKeepsChecksumAndContent) {
  TempDir dir;
  const boost::filesystem::path path = dir.Path() / "db";
  Reports reports;
  auto lmdb = OpenLmdb(path);
  std::map<std::string, std::string> model;
  {
    V3::ConsistentKeyStore store(
        V3::ConsistentKeyStoreParams(0, std::shared_ptr<KeyStore>(lmdb), true, NodeInfo(), reports.Callback()));
    for (int i = 0; i < 10; ++i) {
      auto batch = store.CreateWriteBatch();
      const std::string key = Key("k" + std::to_string(i));
      const std::string value = Value("v" + std::to_string(i));
      batch->Put(Bytes(key), Bytes(value), std::nullopt);
      store.CommitWrites(batch);
      model[key] = value;
    }
    const Digest before = store.GetChecksum();
    auto batch = store.CreateWriteBatch();
    const std::string fits = Key("k-new");
    const std::string tooLong = Key(std::string(lmdb->GetMaxKeySize() + 1, 'x'));
    batch->Put(Bytes(fits), Bytes(Value("new")), std::nullopt);
    batch->Put(Bytes(tooLong), Bytes(Value("never")), std::nullopt);
    EXPECT_THROW(store.CommitWrites(batch), std::invalid_argument);
    EXPECT_EQ(store.GetChecksum(), before);
    EXPECT_EQ(Content(*lmdb, RecordKey()), model);
    EXPECT_EQ(store.GetChecksum(), RawChecksum(*lmdb, RecordKey()));
  }
  // Whatever the close could write, the next start agrees with the content.
  Reports reopenReports;
  V3::ConsistentKeyStore reopened(
      V3::ConsistentKeyStoreParams(0, std::shared_ptr<KeyStore>(lmdb), false, NodeInfo(), reopenReports.Callback()));
  EXPECT_TRUE(reopenReports.calls.empty());
  EXPECT_EQ(reopened.GetChecksum(), RawChecksum(*lmdb, RecordKey()));
}

TEST(ConsistentKeyStoreAdapterTest, PassesThroughWithoutRecord) {
  auto mem = std::make_shared<MemKeyStore>(std::make_shared<TupleComparator>());
  V3::ConsistentKeyStoreAdapter store(mem);
  store.Put(Bytes(Key("a")), Bytes(Value("1")), Bytes(Value("whatever")));
  auto batch = store.CreateWriteBatch();
  batch->Put(Bytes(Key("b")), Bytes(Value("2")), std::nullopt);
  batch->Delete(Bytes(Key("a")), Bytes(Value("wrong")));
  store.CommitWrites(batch);
  EXPECT_EQ(Content(*mem, RecordKey()), (std::map<std::string, std::string>{{Key("b"), Value("2")}}));
  EXPECT_FALSE(mem->Exists(Bytes(RecordKey()), nullptr));
  const V3::ConsistentKeyStoreStats stats = store.GetStats();
  EXPECT_EQ(stats.committedOperations, 0u);
  EXPECT_EQ(stats.lastCalculated, Digest{});
}

}  // namespace
