// The integrity-hash stage over the persistent adapter and a real LMDB file:
// the checksum every commit carries, the record's life from open to close,
// and what the next open finds after an orderly close, after an unclean
// stop, after damage made behind the store's back and in a damaged record.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Common/Exceptions.h"
#include "Common/Profile/Profiler.h"
#include "Common/Utils/Md5Digest.h"
#include "Common/Utils/ScopedAction.h"
#include "DevSupport/DebugPointManager.h"
#include "LogCapture.h"
#include "MetaStore/Common/BoxedRange.h"
#include "MetaStore/Common/StageRecords.h"
#include "TempDir.h"
#include "FileTestSupport.h"
#include "unit/MetaStoreHash/HashTestSupport.h"
#include "MissingPrerequisite.h"

namespace {

using MetaStoreCommonTest::T;
using MetaStoreHashTest::ChecksumOf;
using MetaStoreHashTest::Finding;
using MetaStoreHashTest::Fold;
using MetaStoreHashTest::HashChain;
using MetaStoreHashTest::RecordKey;
using MetaStoreHashTest::RecordValue;
using Kind = KeyStoreCorruptionError;
using Policy = PersistentKeyStore::ResourcePolicy;

constexpr const char* kPoints[] = {"ConsistentKeyStore.BeforeCommit", "ConsistentKeyStore.AfterCommit",
                                   "ConsistentKeyStore.CalculateActualChecksum", "ConsistentKeyStore.Destructor",
                                   "DbWriteBatch.BeforeCommitTransaction"};

const Digest kZero{};

struct Record {
  Digest checksum{};
  uint8_t flag = 0;
  bool operator==(const Record& other) const { return checksum == other.checksum && flag == other.flag; }
};

std::ostream& operator<<(std::ostream& stream, const Record& record) {
  return stream << FormatDigest(record.checksum) << "/" << int{record.flag};
}

class HashStageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { DebugPointManager::Enable(); }
  void TearDown() override {
    for (const char* point : kPoints) {
      DebugPointManager::Instance().GetControl()->Disarm(point);
    }
  }

  MetaStoreHashParams Params(bool emptyMetadata, ExecutableVersion::SemVer creator = {1, 25, 0}) {
    return MetaStoreHashTest::ParamsRecording(findings_, emptyMetadata, creator);
  }

  // Opens the LMDB file and a chain over it, and opens the chain.
  HashChain& Start(MetaStoreHashParams&& params) {
    chain_.reset();
    lmdb_ = MetaStoreTest::OpenLmdb(dir_.Path() / "db", Policy::Keep);
    chain_ = std::make_unique<HashChain>(lmdb_, std::move(params));
    chain_->hash.Open();
    return *chain_;
  }
  HashChain& Start(bool emptyMetadata) { return Start(Params(emptyMetadata)); }
  // An orderly stop.
  void Stop() {
    chain_->hash.Close();
    Release();
  }
  // A stop without Close, as a killed process leaves the file.
  void Release() {
    chain_.reset();
    lmdb_.reset();
  }

  // Changes the file with the store released, as another program would.
 public:
  void Tamper(const std::function<void(KeyStore&)>& change) {
    ASSERT_EQ(chain_, nullptr);
    auto store = MetaStoreTest::OpenLmdb(dir_.Path() / "db", Policy::Keep);
    change(*store);
  }

 protected:
  std::optional<Record> StoredRecord() {
    const MetaStoreTest::KeySpace space = MetaStoreTest::ReadKeySpace(*lmdb_);
    auto found = space.find(MetaStoreTest::BytesOf(RecordKey().GetBoxedTuple()));
    if (found == space.end()) {
      return std::nullopt;
    }
    const ConstTuple plain = ConstBoxedValue::Parse(ConstTuple(found->second)).Unbox();
    Record record;
    const MemRange blob = plain.Get(0).GetMemRange();
    EXPECT_EQ(blob.Size(), 16u);
    std::copy(blob.Begin(), blob.End(), reinterpret_cast<char*>(record.checksum.data()));
    record.flag = plain.Get(1).GetUInt8();
    return record;
  }

  // Puts the plain texts into the App index in one set and mirrors them.
  void Put(const std::map<std::string, std::string>& entries) {
    MetaStoreUpdates set;
    for (const auto& [key, value] : entries) {
      set.AddPut(MetaStoreTest::AppKey(key), BoxedValue(T(value)));
      data_[key] = value;
    }
    chain_->Commit(set);
  }
  void Delete(const std::vector<std::string>& keys) {
    MetaStoreUpdates set;
    for (const std::string& key : keys) {
      set.AddDelete(MetaStoreTest::AppKey(key));
      data_.erase(key);
    }
    chain_->Commit(set);
  }
  // The checksum of the mirrored data, computed without the stage.
  Digest Expected() const {
    std::vector<std::pair<BoxedKey, BoxedValue>> pairs;
    for (const auto& [key, value] : data_) {
      pairs.emplace_back(MetaStoreTest::AppKey(key), BoxedValue(T(value)));
    }
    return ChecksumOf(pairs);
  }

  TempDir dir_;
  std::shared_ptr<KeyStore> lmdb_;
  std::unique_ptr<HashChain> chain_;
  std::vector<Finding> findings_;
  std::map<std::string, std::string> data_;
};

TEST_F(HashStageTest, ANewDatabaseStartsAtZeroAndHoldsItsRecordDirtyUntilClosed) {
  LogCapture log("MetaStore.Hash");
  HashChain& chain = Start(true);
  EXPECT_EQ(chain.hash.GetChecksum(), kZero);
  EXPECT_EQ(StoredRecord(), (Record{kZero, 1}));
  EXPECT_EQ(log.Count("Starting with empty metadata."), 1);
  EXPECT_EQ(log.Count("Persisted checksum: " + FormatDigest(kZero) + " (dirty)."), 1);
  chain.hash.Close();
  EXPECT_EQ(StoredRecord(), (Record{kZero, 0}));
  EXPECT_EQ(log.Count("Persisted checksum: " + FormatDigest(kZero) + " (clean)."), 1);
  EXPECT_TRUE(findings_.empty());
  EXPECT_EQ(chain.hash.GetIntegrityCheckData().checkedKeys, 0u);
}

TEST_F(HashStageTest, EveryCommitCarriesTheChecksumOfItsOwnChangesInTheSameWrite) {
  HashChain& chain = Start(true);
  // Each step is checked against an independent computation, against a
  // full scan of the file and against the record the same commit wrote.
  auto check = [&](const char* step) {
    SCOPED_TRACE(step);
    EXPECT_EQ(chain.hash.GetChecksum(), Expected());
    EXPECT_EQ(chain.hash.CalculateActualChecksum(), Expected());
    EXPECT_EQ(StoredRecord(), (Record{Expected(), 1}));
  };
  Put({{"a", "1"}, {"b", "2"}, {"c", "3"}});
  check("new keys");
  const Digest before = chain.hash.GetChecksum();
  Put({{"a", "changed"}});
  check("overwrite");
  Put({{"a", "1"}});
  check("old value back");
  EXPECT_EQ(chain.hash.GetChecksum(), before);
  Delete({"b"});
  check("delete");
  Delete({"never-stored"});
  check("delete of a key not stored");
  Delete({"a", "c"});
  check("delete of every key");
  EXPECT_EQ(chain.hash.GetChecksum(), kZero);
  // 3 + 1 + 1 + 1 + 1 + 2 entries; the records the stage adds are not counted.
  EXPECT_EQ(chain.hash.GetIntegrityCheckData().updatedEntries, 9u);
}

TEST_F(HashStageTest, SetsOfOneCommitAccumulateAndTheLastRecordCoversThemAll) {
  HashChain& chain = Start(true);
  MetaStoreUpdates first;
  first.AddPut(MetaStoreTest::AppKey("a"), BoxedValue(T("1")));
  MetaStoreUpdates second;
  second.AddPut(BoxedKey(BoxedIndex::VerModTime, T("node")), BoxedValue(T("time")));
  second.AddPut(BoxedKey(100, T("last index")), BoxedValue(T("x")));
  chain.Commit({&first, &second});
  const Digest expected = ChecksumOf({{MetaStoreTest::AppKey("a"), BoxedValue(T("1"))},
                                      {BoxedKey(BoxedIndex::VerModTime, T("node")), BoxedValue(T("time"))},
                                      {BoxedKey(100, T("last index")), BoxedValue(T("x"))}});
  EXPECT_EQ(chain.hash.GetChecksum(), expected);
  EXPECT_EQ(StoredRecord(), (Record{expected, 1}));
  EXPECT_EQ(chain.hash.CalculateActualChecksum(), expected);
}

// A set prepared before a wait of its actor (a fetch from the hub) carries
// the values its keys held then; another commit may land meanwhile, and a
// commit's sets may name one key twice. The checksum follows what the store
// holds after the commit, whatever the sets were prepared with.
TEST_F(HashStageTest, ASetPreparedBeforeAnotherCommitFoldsWhatItsKeysHoldAsItLands) {
  struct Case {
    const char* name;
    std::function<void(HashChain&)> commit;
    std::map<std::string, std::string> after;
  };
  const auto put = [](const char* key, const char* value) {
    auto set = std::make_unique<MetaStoreUpdates>();
    set->AddPut(MetaStoreTest::AppKey(key), BoxedValue(T(value)));
    return set;
  };
  const auto erase = [](const char* key) {
    auto set = std::make_unique<MetaStoreUpdates>();
    set->AddDelete(MetaStoreTest::AppKey(key));
    return set;
  };
  const std::vector<Case> cases = {
      {"a delete prepared before the key was replaced",
       [&](HashChain& chain) {
         auto late = erase("a");
         chain.hash.PrepareUpdates({late.get()});
         auto meanwhile = put("a", "2");
         chain.Commit(*meanwhile);
         chain.hash.CommitUpdates({late.get()});
       },
       {{"b", "1"}}},
      {"a put prepared before the key was deleted",
       [&](HashChain& chain) {
         auto late = put("a", "3");
         chain.hash.PrepareUpdates({late.get()});
         auto meanwhile = erase("a");
         chain.Commit(*meanwhile);
         chain.hash.CommitUpdates({late.get()});
       },
       {{"a", "3"}, {"b", "1"}}},
      {"a delete prepared before its key was deleted",
       [&](HashChain& chain) {
         auto late = erase("b");
         chain.hash.PrepareUpdates({late.get()});
         auto meanwhile = erase("b");
         chain.Commit(*meanwhile);
         chain.hash.CommitUpdates({late.get()});
       },
       {{"a", "1"}}},
      {"one key put in two sets of one commit",
       [&](HashChain& chain) {
         auto first = put("a", "4");
         auto second = put("a", "5");
         chain.Commit({first.get(), second.get()});
       },
       {{"a", "5"}, {"b", "1"}}},
      {"one key put then deleted in one commit",
       [&](HashChain& chain) {
         auto first = put("c", "6");
         auto second = erase("c");
         chain.Commit({first.get(), second.get()});
       },
       {{"a", "1"}, {"b", "1"}}},
  };
  HashChain& chain = Start(true);
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    std::vector<std::string> left;
    for (const auto& [key, value] : data_) {
      left.push_back(key);
    }
    Delete(left);
    Put({{"a", "1"}, {"b", "1"}});
    test.commit(chain);
    data_ = test.after;
    EXPECT_EQ(chain.hash.CalculateActualChecksum(), Expected());
    EXPECT_EQ(chain.hash.GetChecksum(), Expected());
  }
}

TEST_F(HashStageTest, IdenticalValuesCancelButTheKeysStillCount) {
  HashChain& chain = Start(true);
  Put({{"a", "same"}, {"b", "same"}});
  Digest keysOnly{};
  Fold(MetaStoreTest::AppKey("a").GetBoxedTuple(), keysOnly);
  Fold(MetaStoreTest::AppKey("b").GetBoxedTuple(), keysOnly);
  EXPECT_EQ(chain.hash.GetChecksum(), keysOnly);
  EXPECT_NE(keysOnly, kZero);
}

TEST_F(HashStageTest, ReopeningAfterAnOrderlyCloseTrustsTheRecordWithoutComputing) {
  Start(true);
  Put({{"a", "1"}, {"b", "2"}});
  Stop();
  LogCapture log("MetaStore.Hash");
  HashChain& chain = Start(false);
  EXPECT_TRUE(findings_.empty());
  EXPECT_EQ(chain.hash.GetChecksum(), Expected());
  EXPECT_EQ(log.Count("Valid database checksum (graceful exit): " + FormatDigest(Expected())), 1);
  EXPECT_EQ(log.Count("Calculating checksum..."), 0);
  EXPECT_EQ(chain.hash.GetIntegrityCheckData().checkedKeys, 0u);
  EXPECT_EQ(StoredRecord(), (Record{Expected(), 1}));
}

TEST_F(HashStageTest, ReopeningAfterAnUncleanStopRecomputesAndFindsUnchangedDataValid) {
  Start(true);
  Put({{"a", "1"}, {"b", "2"}, {"c", "3"}});
  Release();
  LogCapture log("MetaStore.Hash");
  HashChain& chain = Start(false);
  EXPECT_TRUE(findings_.empty());
  EXPECT_EQ(log.Count("Ungraceful exit detected! Persisted checksum: " + FormatDigest(Expected())), 1);
  EXPECT_EQ(log.Count("Valid database checksum after ungraceful exit: " + FormatDigest(Expected())), 1);
  EXPECT_EQ(log.Count("Checksum calculated in "), 1);
  EXPECT_EQ(log.Count(", total keys = 3"), 1);
  const IntegrityCheckData data = chain.hash.GetIntegrityCheckData();
  EXPECT_EQ(data.checkedKeys, 3u);
  EXPECT_EQ(data.lastCheckChecksum, Expected());
  EXPECT_EQ(chain.hash.GetChecksum(), Expected());
}

TEST_F(HashStageTest, DamageMadeBehindTheStoresBackIsReportedAtTheNextOpen) {
  struct Case {
    const char* name;
    std::function<void(KeyStore&)> change;
    // The pairs the damaged file holds besides the untouched a and b.
    std::vector<std::pair<BoxedKey, BoxedValue>> extra;
    bool keepsA;
  };
  auto put = [](const BoxedKey& key, const BoxedValue& value) {
    return [key, value](KeyStore& store) {
      store.Put(key.GetBoxedTuple().GetRange(), value.GetBoxedTuple().GetRange());
    };
  };
  const BoxedKey a = MetaStoreTest::AppKey("a");
  const Case cases[] = {
      {"a changed value", put(a, BoxedValue(T("forged"))), {{a, BoxedValue(T("forged"))}}, false},
      {"an added key",
       put(MetaStoreTest::AppKey("z"), BoxedValue(T("9"))),
       {{a, BoxedValue(T("1"))}, {MetaStoreTest::AppKey("z"), BoxedValue(T("9"))}},
       true},
      {"an added key of index 0",
       put(BoxedKey(0, T("k")), BoxedValue(T("v"))),
       {{a, BoxedValue(T("1"))}, {BoxedKey(0, T("k")), BoxedValue(T("v"))}},
       true},
      {"a removed key", [a](KeyStore& store) { store.Delete(a.GetBoxedTuple().GetRange()); }, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boost::filesystem::remove_all(dir_.Path() / "db");
    findings_.clear();
    data_.clear();
    Start(true);
    Put({{"a", "1"}, {"b", "2"}});
    const Digest persisted = chain_->hash.GetChecksum();
    Release();
    Tamper(c.change);
    std::vector<std::pair<BoxedKey, BoxedValue>> actualPairs = c.extra;
    actualPairs.emplace_back(MetaStoreTest::AppKey("b"), BoxedValue(T("2")));
    const Digest actual = ChecksumOf(actualPairs);

    LogCapture log("MetaStore.Hash");
    HashChain& chain = Start(false);
    EXPECT_EQ(findings_, (std::vector<Finding>{{Kind::InvalidChecksum, "Mismatched database checksum detected!"}}));
    EXPECT_EQ(log.Count(3, "Mismatched database checksum after ungraceful exit! Persisted checksum: " +
                               FormatDigest(persisted) + ", actual checksum: " + FormatDigest(actual)),
              1);
    // The store goes on from what the data holds.
    EXPECT_EQ(chain.hash.GetChecksum(), actual);
    EXPECT_EQ(StoredRecord(), (Record{actual, 1}));
    Release();
  }
}

TEST_F(HashStageTest, ADamagedOrMissingRecordIsReportedAndTheChecksumRecomputed) {
  const Digest some{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const std::string fifteen(15, 'x');
  struct Case {
    const char* name;
    std::optional<std::string> record;  // encoded value bytes; none: removed
    ExecutableVersion::SemVer creator;
    std::vector<Finding> findings;
    const char* logged;
  };
  const Finding corrupted{Kind::CorruptedChecksumKey, "Detected invalid checksum key-value pair!"};
  auto bytes = [](const BoxedValue& value) { return MetaStoreTest::BytesOf(value.GetBoxedTuple()); };
  const Case cases[] = {
      {"dirty flag 2", bytes(RecordValue(some, 2)), {1, 25, 0}, {corrupted}, "Invalid dirty flag!"},
      {"15-byte checksum",
       bytes(RecordValue(TupleElement(MemRange(fifteen.data(), fifteen.size())), TupleElement(uint8_t{0}))),
       {1, 25, 0},
       {corrupted},
       "Invalid checksum size!"},
      {"flag of another width",
       bytes(RecordValue(TupleElement(MemRange(some.data(), some.size())), TupleElement(uint32_t{0}))),
       {1, 25, 0},
       {corrupted},
       "Invalid checksum key tuple!"},
      {"one element",
       bytes(BoxedValue(T(std::string("only")))),
       {1, 25, 0},
       {corrupted},
       "Invalid checksum key tuple!"},
      {"not a tuple", std::string("\xff\xfe garbage"), {1, 25, 0}, {corrupted}, "Invalid checksum key tuple!"},
      {"missing, created by 1.25",
       std::nullopt,
       {1, 25, 0},
       {{Kind::MissingChecksum, "Inconsistent local file index: missing metadata checksum."}},
       "No checksum found in the database!"},
      {"missing, created by 1.24", std::nullopt, {1, 24, 99}, {}, "No checksum found in the database!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boost::filesystem::remove_all(dir_.Path() / "db");
    findings_.clear();
    data_.clear();
    Start(true);
    Put({{"a", "1"}, {"b", "2"}});
    Stop();
    Tamper([&](KeyStore& store) {
      const BoxedKey record = RecordKey();
      const MemRange key = record.GetBoxedTuple().GetRange();
      if (c.record) {
        store.Put(key, MemRange(c.record->data(), c.record->size()));
      } else {
        store.Delete(key);
      }
    });
    LogCapture log("MetaStore.Hash");
    HashChain& chain = Start(Params(false, c.creator));
    EXPECT_EQ(findings_, c.findings);
    EXPECT_EQ(log.Count(c.logged), 1);
    EXPECT_EQ(chain.hash.GetChecksum(), Expected());
    EXPECT_EQ(chain.hash.GetIntegrityCheckData().checkedKeys, 2u);
    EXPECT_EQ(StoredRecord(), (Record{Expected(), 1}));
    Release();
  }
}

TEST_F(HashStageTest, AComputationThatFailsIsALowLevelErrorAndCountsAsZero) {
  const Finding lowLevel{Kind::LowLevelError, "Detected inconsistent local file index."};
  const Finding mismatch{Kind::InvalidChecksum, "Mismatched database checksum detected!"};
  struct Case {
    const char* name;
    bool closed;  // the last run ended with Close
    ExecutableVersion::SemVer creator;
    std::function<void(HashStageTest*)> damage;
    std::vector<Finding> findings;
  };
  const Case cases[] = {
      // After an unclean stop the zero result is compared as well.
      {"failure at the debug point",
       false,
       {1, 25, 0},
       [](HashStageTest*) {
         DebugPointManager::Instance().GetControl()->Arm("ConsistentKeyStore.CalculateActualChecksum",
                                                         "RaiseDataCorruptedException", 1, 1);
       },
       {lowLevel, mismatch}},
      {"stored bytes that are no tuple",
       false,
       {1, 25, 0},
       [](HashStageTest* test) {
         test->Tamper([](KeyStore& store) {
           const std::string garbage = "\xff\x01\x02";
           store.Put(MetaStoreTest::AppKey("b").GetBoxedTuple().GetRange(),
                     MemRange(garbage.data(), garbage.size()));
         });
       },
       {lowLevel, mismatch}},
      {"failure while recomputing a missing record",
       true,
       {1, 24, 0},
       [](HashStageTest* test) {
         test->Tamper([](KeyStore& store) { store.Delete(RecordKey().GetBoxedTuple().GetRange()); });
         DebugPointManager::Instance().GetControl()->Arm("ConsistentKeyStore.CalculateActualChecksum",
                                                         "RaiseDataCorruptedException", 1, 1);
       },
       {lowLevel}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boost::filesystem::remove_all(dir_.Path() / "db");
    findings_.clear();
    Start(true);
    Put({{"a", "1"}, {"b", "2"}});
    if (c.closed) {
      Stop();
    } else {
      Release();
    }
    c.damage(this);
    LogCapture log("MetaStore.Hash");
    HashChain& chain = Start(Params(false, c.creator));
    EXPECT_EQ(findings_, c.findings);
    EXPECT_EQ(chain.hash.GetChecksum(), kZero);
    EXPECT_EQ(StoredRecord(), (Record{kZero, 1}));
    Release();
  }
}

TEST_F(HashStageTest, ACommitThatFailsLeavesTheChecksumAsItWas) {
  struct Case {
    const char* point;
    const char* action;
    bool applied;  // the commit below had returned when the failure came
  };
  const Case cases[] = {
      {"ConsistentKeyStore.BeforeCommit", "RaiseKeyStoreCommitException", false},
      {"DbWriteBatch.BeforeCommitTransaction", "RaiseKeyStoreCommitException", false},
      {"ConsistentKeyStore.AfterCommit", "RaiseKeyStoreCommitException", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point);
    boost::filesystem::remove_all(dir_.Path() / "db");
    data_.clear();
    HashChain& chain = Start(true);
    Put({{"a", "1"}});
    const Digest before = chain.hash.GetChecksum();
    const uint64_t entriesBefore = chain.hash.GetIntegrityCheckData().updatedEntries;
    DebugPointManager::Instance().GetControl()->Arm(c.point, c.action, 1, 1);
    MetaStoreUpdates set;
    set.AddPut(MetaStoreTest::AppKey("b"), BoxedValue(T("2")));
    EXPECT_THROW(chain.Commit(set), KeyStoreCommitException);
    if (c.applied) {
      data_["b"] = "2";
      EXPECT_NE(chain.hash.GetChecksum(), before);
      EXPECT_EQ(chain.hash.GetIntegrityCheckData().updatedEntries, entriesBefore + 1);
    } else {
      EXPECT_EQ(chain.hash.GetChecksum(), before);
      EXPECT_EQ(chain.hash.GetIntegrityCheckData().updatedEntries, entriesBefore);
    }
    EXPECT_EQ(chain.hash.GetChecksum(), Expected());
    EXPECT_EQ(StoredRecord(), (Record{Expected(), 1}));
    // The stage goes on: the next commit and an orderly close stay consistent.
    Put({{"c", "3"}});
    EXPECT_EQ(chain.hash.CalculateActualChecksum(), Expected());
    Stop();
    Start(false);
    EXPECT_EQ(chain_->hash.GetChecksum(), Expected());
    Release();
  }
  EXPECT_TRUE(findings_.empty());
}

TEST_F(HashStageTest, AFailedRecordWriteAtOpenIsReportedAndTheStageStillOpens) {
  DebugPointManager::Instance().GetControl()->Arm("DbWriteBatch.BeforeCommitTransaction",
                                                  "RaiseDataCorruptedException", 1, 1);
  HashChain& chain = Start(true);
  EXPECT_EQ(findings_, (std::vector<Finding>{{Kind::LowLevelError, "Detected inconsistent local file index."}}));
  EXPECT_EQ(StoredRecord(), std::nullopt);
  // Open: the orderly close still writes the clean record.
  chain.hash.Close();
  EXPECT_EQ(StoredRecord(), (Record{kZero, 0}));
}

TEST_F(HashStageTest, ProgressIsToldAtTheStartEveryIntervalAndAtTheEnd) {
  struct Case {
    int keys;
    std::vector<uint64_t> calls;
  };
  const Case cases[] = {
      {2500, {0, 1000, 2000, 2500}},
      {2000, {0, 1000, 2000, 2000}},
      {0, {0, 0}},
  };
  // An interval of 0 is taken as 1 rather than dividing by zero.
  {
    Start(true);
    Put({{"a", "1"}, {"b", "2"}});
    Release();
    std::vector<uint64_t> calls;
    MetaStoreHashParams params = Params(false);
    params.progress = MetaStoreHashProgress{[&calls](uint64_t count) { calls.push_back(count); }, 0};
    Start(std::move(params));
    EXPECT_EQ(calls, (std::vector<uint64_t>{0, 1, 2, 2}));
    Release();
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    boost::filesystem::remove_all(dir_.Path() / "db");
    Start(true);
    std::map<std::string, std::string> entries;
    for (int key = 0; key < c.keys; ++key) {
      entries.emplace("k" + std::to_string(key), "v");
    }
    if (!entries.empty()) {
      Put(entries);
    }
    Release();
    std::vector<uint64_t> calls;
    MetaStoreHashParams params = Params(false);
    params.progress = MetaStoreHashProgress{[&calls](uint64_t count) { calls.push_back(count); }, 1000};
    Start(std::move(params));
    EXPECT_EQ(calls, c.calls);
    Release();
  }
  EXPECT_TRUE(findings_.empty());
}

TEST_F(HashStageTest, AFindingWithoutAHandlerFailsTheOpen) {
  Start(true);
  Put({{"a", "1"}});
  Stop();
  Tamper([](KeyStore& store) { store.Delete(RecordKey().GetBoxedTuple().GetRange()); });
  MetaStoreHashParams params;
  params.creator.version = ExecutableVersion::SemVer(1, 25, 0);
  EXPECT_THROW(Start(std::move(params)), std::bad_function_call);
}

TEST_F(HashStageTest, ReadsAndFlushesPassThroughToTheStagesBelow) {
  lmdb_ = MetaStoreTest::OpenLmdb(dir_.Path() / "db", Policy::Keep);
  auto counting = std::make_shared<MetaStoreTest::CountingKeyStore>(lmdb_);
  HashChain chain(counting, Params(true));
  chain.hash.Open();
  MetaStoreUpdates set;
  set.AddPut(MetaStoreTest::AppKey("a"), BoxedValue(T("1")));
  set.AddPut(MetaStoreTest::AppKey("b"), BoxedValue(T("2")));
  chain.Commit(set);
  const StageQuery query(BoxedRange::WholeIndex(BoxedIndex::App), kNoSnapshotId, UINT64_MAX, UINT64_MAX);
  std::vector<std::string> forward;
  auto iterator = chain.hash.GetIterator(query);
  for (iterator->MoveFirst(); iterator->IsValid(); iterator->MoveNext()) {
    forward.push_back(iterator->GetKey().ToString());
  }
  std::vector<std::string> backward;
  auto reverse = chain.hash.GetReverseIterator(query);
  for (reverse->MoveLast(); reverse->IsValid(); reverse->MovePrev()) {
    backward.push_back(reverse->GetKey().ToString());
  }
  EXPECT_EQ(forward, (std::vector<std::string>{MetaStoreTest::AppKey("a").ToString(),
                                               MetaStoreTest::AppKey("b").ToString()}));
  EXPECT_EQ(backward, (std::vector<std::string>{forward[1], forward[0]}));
  chain.hash.Flush();
  EXPECT_EQ(counting->flushes, 1);
  chain.hash.Close();
}

TEST_F(HashStageTest, WithProfilingOnCommitsAreTimedUnderTheirNames) {
  ScopedAction off([] { SetProfilingEnabled(false); });
  HashChain& chain = Start(true);
  SetProfilingEnabled(true);
  const std::vector<std::string> names = {"MetaStoreHash::CommitUpdates", "MetaStoreHash::ProcessUpdates"};
  std::vector<uint64_t> before;
  for (const std::string& name : names) {
    before.push_back(ProfilerRegistry::Instance().GetProfiler(name).GetCount());
  }
  MetaStoreUpdates first;
  first.AddPut(MetaStoreTest::AppKey("a"), BoxedValue(T("1")));
  MetaStoreUpdates second;
  second.AddPut(MetaStoreTest::AppKey("b"), BoxedValue(T("2")));
  chain.Commit({&first, &second});
  EXPECT_EQ(ProfilerRegistry::Instance().GetProfiler(names[0]).GetCount() - before[0], 1u);
  EXPECT_EQ(ProfilerRegistry::Instance().GetProfiler(names[1]).GetCount() - before[1], 2u);
}

TEST(HashStageFullDiskTest, ACommitThatMeetsAFullDiskWaitsForRoomAndLosesNothing) {
  // Room for the data file LMDB reserves at open, not for its growth.
  SmallTmpfs disk("size=3m");
  if (!disk.Mounted()) {
    ORVIK_SKIP_WITHOUT_PREREQUISITE() << "cannot mount a tmpfs here";
  }
  const boost::filesystem::path db = disk.File("db");
  std::vector<Finding> findings;
  std::vector<std::pair<BoxedKey, BoxedValue>> committed;
  LogCapture storeLog("LMDBStore");
  // The key store halts a commit on a full disk until there is room: make
  // room once it says so.
  std::atomic<bool> roomMade{false};
  std::thread operatorThread([&] {
    if (storeLog.WaitFor("Orvik halts!", std::chrono::seconds(60))) {
      roomMade = ::mount("tmpfs", db.parent_path().c_str(), "tmpfs", MS_REMOUNT, "size=64m") == 0;
    }
  });
  ScopedAction joinOperator([&] {
    if (operatorThread.joinable()) {
      operatorThread.join();
    }
  });
  {
    std::shared_ptr<KeyStore> store = MetaStoreTest::OpenLmdb(db, Policy::Keep);
    HashChain chain(store, MetaStoreHashTest::ParamsRecording(findings, true));
    chain.hash.Open();
    for (int batch = 0; batch < 1000 && !roomMade; ++batch) {
      MetaStoreUpdates set;
      for (int key = 0; key < 20; ++key) {
        committed.emplace_back(MetaStoreTest::AppKey(std::to_string(batch) + "/" + std::to_string(key)),
                               BoxedValue(T(std::string(1000, 'v'))));
        set.AddPut(BoxedKey(committed.back().first), BoxedValue(committed.back().second));
      }
      chain.Commit(set);
    }
    operatorThread.join();
    ASSERT_TRUE(roomMade) << "the disk never filled";
    EXPECT_EQ(chain.hash.GetChecksum(), ChecksumOf(committed));
    EXPECT_EQ(chain.hash.CalculateActualChecksum(), ChecksumOf(committed));
  }
  // The next start after an unclean stop finds every commit and no damage.
  std::shared_ptr<KeyStore> store = MetaStoreTest::OpenLmdb(db, Policy::Keep);
  HashChain chain(store, MetaStoreHashTest::ParamsRecording(findings, false));
  chain.hash.Open();
  EXPECT_TRUE(findings.empty());
  EXPECT_EQ(chain.hash.GetChecksum(), ChecksumOf(committed));
  chain.hash.Close();
}

}  // namespace
