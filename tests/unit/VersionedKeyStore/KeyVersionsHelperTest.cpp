#include "KeyStore/V3/VersionedKeyStore/KeyVersionsHelper.h"

#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "LogCapture.h"

#include "VersionedTestSupport.h"

namespace {

using namespace versioned_test;

// (operation, key text, previous value) per entry of a consistent batch.
using Entries = std::vector<std::tuple<int, std::string, std::string>>;

Entries EntriesOf(const V3::ConsistentWriteBatchBase& batch) {
  Entries entries;
  batch.Visit([&](KeyStoreOperation operation, MemRange key, V3::OptionalValue, V3::OptionalValue previous) {
    entries.emplace_back(static_cast<int>(operation), ConstTuple(key).ToString(),
                         previous ? keystore_test::Text(*previous) : "-");
  });
  return entries;
}

class KeyVersionsHelperTest : public ::testing::Test {
 protected:
  V3::KeyVersionsHelper Helper(bool checkDuplicates) {
    return V3::KeyVersionsHelper(&logger_, checkDuplicates, db_.store.GetComparator());
  }

  struct Decision {
    int calls = 0;
    std::string key;
    bool hasDuplicates = false;
  };

  V3::KeyVersionsHelper::Decide Recorder(Decision* decision) {
    return [decision](const ConstTuple& key, const ConstTuple&, bool hasDuplicates) {
      ++decision->calls;
      decision->key = key.ToString();
      decision->hasDuplicates = hasDuplicates;
      return true;
    };
  }

  Logger logger_{"VersionedKeyStore"};
  MemConsistentStore db_;
  Tuple user_ = MakeTuple({TupleElement("k")});
  Tuple value_ = MakeTuple({TupleElement("v")});
};

TEST_F(KeyVersionsHelperTest, NoStoredVersionLeavesTheBatchAlone) {
  auto batch = db_.store.CreateWriteBatch();
  Decision decision;
  Helper(false).ProcessPreviousVersion(user_, &db_.store, batch.get(), Recorder(&decision));
  EXPECT_EQ(decision.calls, 0);
  EXPECT_EQ(batch->Size(), 0u);
}

TEST_F(KeyVersionsHelperTest, StoredVersionIsDeletedWithItsIndexEntry) {
  for (V3::RecordKind kind : {V3::RecordKind::Value, V3::RecordKind::Deletion}) {
    SCOPED_TRACE(static_cast<int>(kind));
    MemConsistentStore db;
    db.StoreRecord(kind, user_, Version(3, 5), Version(3, 1), value_);
    auto batch = db.store.CreateWriteBatch();
    Decision decision;
    V3::KeyVersionsHelper(&logger_, false, db.store.GetComparator())
        .ProcessPreviousVersion(user_, &db.store, batch.get(), Recorder(&decision));
    const Tuple dataKey = V3::MakeDataKey(kind, user_, Version(3, 5), Version(3, 1));
    EXPECT_EQ(decision.calls, 1);
    EXPECT_EQ(decision.key, dataKey.ToString());
    EXPECT_FALSE(decision.hasDuplicates);
    const std::string storedValue = kind == V3::RecordKind::Value ? keystore_test::Text(value_.GetRange()) : "";
    EXPECT_EQ(EntriesOf(*batch), (Entries{{2, dataKey.ToString(), storedValue},
                                          {2, V3::MakeIndexKey(Version(3, 5), user_, Version(3, 1)).ToString(),
                                           Byte(static_cast<char>(kind))}}));
    db.store.CommitWrites(batch);
    EXPECT_TRUE(db.Records().empty());
    EXPECT_TRUE(db.ChecksumMatches());
  }
}

TEST_F(KeyVersionsHelperTest, StoredDuplicatesAreReportedAndRepairedOnlyWhenAsked) {
  for (bool repair : {true, false}) {
    SCOPED_TRACE(repair);
    MemConsistentStore db;
    for (uint64_t counter : {2u, 4u, 6u}) {
      db.StoreRecord(V3::RecordKind::Value, user_, Version(1, counter), Version(1, 1), value_);
    }
    LogCapture log("VersionedKeyStore");
    auto batch = db.store.CreateWriteBatch();
    Decision decision;
    V3::KeyVersionsHelper(&logger_, repair, db.store.GetComparator())
        .ProcessPreviousVersion(user_, &db.store, batch.get(), Recorder(&decision));
    EXPECT_EQ(log.Count(4, "Detected duplicate key: "), 3);
    EXPECT_EQ(log.Count(1, "Found 3 key duplicates in previous versions!"), 1);
    EXPECT_TRUE(decision.hasDuplicates);
    const uint64_t kept = repair ? 6 : 2;
    EXPECT_EQ(decision.key,
              V3::MakeDataKey(V3::RecordKind::Value, user_, Version(1, kept), Version(1, 1)).ToString());
    EXPECT_EQ(batch->Size(), repair ? 6u : 2u);
    EXPECT_EQ(log.Count(4, "have been removed"), repair ? 1 : 0);
    db.store.CommitWrites(batch);
    EXPECT_EQ(db.Records().size(), repair ? 0u : 4u);
  }
}

TEST_F(KeyVersionsHelperTest, NewestVersionOfAKeySurvivesInABatchWhateverItsKind) {
  struct Case {
    const char* name;
    V3::RecordKind olderKind;
    V3::RecordKind newerKind;
  };
  // A deletion and a later re-put: the value record orders first in key
  // order, yet it is the one to keep.
  for (const Case& c : {Case{"delete then put", V3::RecordKind::Deletion, V3::RecordKind::Value},
                        Case{"put then delete", V3::RecordKind::Value, V3::RecordKind::Deletion},
                        Case{"put then put", V3::RecordKind::Value, V3::RecordKind::Value}}) {
    SCOPED_TRACE(c.name);
    MemConsistentStore db;
    auto batch = db.store.CreateWriteBatch();
    const Tuple older = V3::MakeDataKey(c.olderKind, user_, Version(4, 3), Version(4, 1));
    const Tuple newer = V3::MakeDataKey(c.newerKind, user_, Version(4, 5), Version(4, 1));
    for (const Tuple* key : {&older, &newer}) {
      const V3::DataRecordKey record = V3::ParseDataRecordKey(*key);
      batch->Put(key->GetRange(), record.kind == V3::RecordKind::Value ? value_.GetRange() : MemRange(),
                 std::nullopt);
      const char op = V3::IndexValueByte(record.operation);
      batch->Put(V3::MakeIndexKey(record).GetRange(), MemRange(&op, 1), std::nullopt);
    }
    const V3::KeyVersionsHelper helper(&logger_, true, db.store.GetComparator());
    const std::vector<ConstTuple> duplicates = helper.CheckForDuplicates(batch.get());
    ASSERT_EQ(duplicates.size(), 1u);
    EXPECT_EQ(duplicates[0].ToString(), older.ToString());

    auto cleaned = db.store.CreateWriteBatch();
    helper.RemoveDuplicates(duplicates, batch.get(), cleaned.get());
    db.store.CommitWrites(cleaned);
    const V3::DataRecordKey kept = V3::ParseDataRecordKey(newer);
    EXPECT_EQ(
        db.Records(),
        (std::map<std::string, std::string>{
            {newer.ToString(), kept.kind == V3::RecordKind::Value ? keystore_test::Text(value_.GetRange()) : ""},
            {V3::MakeIndexKey(kept).ToString(), Byte(V3::IndexValueByte(kept.operation))}}));
    EXPECT_TRUE(db.ChecksumMatches());
  }
}

TEST_F(KeyVersionsHelperTest, DuplicateCheckIsOffWithoutRepair) {
  auto batch = db_.store.CreateWriteBatch();
  for (uint64_t counter : {1u, 2u}) {
    batch->Put(V3::MakeDataKey(V3::RecordKind::Value, user_, Version(1, counter), Version(1, 1)).GetRange(),
               value_.GetRange(), std::nullopt);
  }
  EXPECT_TRUE(Helper(false).CheckForDuplicates(batch.get()).empty());
  EXPECT_EQ(Helper(true).CheckForDuplicates(batch.get()).size(), 1u);
}

TEST_F(KeyVersionsHelperTest, IndexEntryWithoutValueFailsTheCopy) {
  auto batch = db_.store.CreateWriteBatch();
  batch->Put(V3::MakeIndexKey(Version(1, 2), user_, Version(1, 1)).GetRange(), MemRange(), std::nullopt);
  auto to = db_.store.CreateWriteBatch();
  EXPECT_THROW(Helper(true).RemoveDuplicates({}, batch.get(), to.get()), std::bad_cast);
}

}  // namespace
