#include "KeyStore/V3/VersionedKeyStore/VersionedWriteBatch.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "VersionedTestSupport.h"

namespace {

using namespace versioned_test;

class VersionedWriteBatchTest : public ::testing::Test {
 protected:
  std::shared_ptr<V3::VersionedWriteBatch> NewBatch(bool mergeWildcards = false) {
    return std::make_shared<V3::VersionedWriteBatch>(
        &logger_, &db_.store, false, mergeWildcards,
        [this](const V3::KeyUpdateInfo& info, V3::ConsistentWriteBatchBase*) {
          Seen seen;
          seen.previousKey = info.previousKey.ToString();
          seen.previousValuePresent = info.previousValue.has_value();
          seen.previousValue = info.previousValue ? info.previousValue->ToString() : "";
          seen.key = info.key.ToString();
          seen.value = info.value.ToString();
          seen.operation = info.operation;
          seen.version = info.version;
          handled_.push_back(seen);
        });
  }

  void Commit(V3::VersionedWriteBatch& batch, const Version& version) {
    batch.WriteRecords(version);
    db_.store.CommitWrites(batch.GetConsistentBatch());
  }

  static Tuple K(const char* text) { return MakeTuple({TupleElement(text)}); }

  struct Seen {
    std::string previousKey;
    bool previousValuePresent = false;
    std::string previousValue;
    std::string key;
    std::string value;
    KeyStoreOperation operation = KeyStoreOperation::Put;
    Version version;
  };

  Logger logger_{"VersionedKeyStore"};
  MemConsistentStore db_;
  std::vector<Seen> handled_;
  Tuple a_ = MakeTuple({TupleElement("A")});
  Tuple b_ = MakeTuple({TupleElement("B")});
};

TEST_F(VersionedWriteBatchTest, KeepsOneEntryPerUserKey) {
  auto batch = NewBatch();
  batch->Put(K("k"), a_);
  batch->Put(K("k"), b_);
  EXPECT_EQ(batch->GetSize(), 1u);
  std::vector<std::string> seen;
  batch->Visit([&](KeyStoreOperation op, const ConstTuple& key, const ConstTuple& value) {
    seen.push_back(std::to_string(static_cast<int>(op)) + key.ToString() + value.ToString());
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"1" + K("k").ToString() + b_.ToString()}));

  auto putThenDelete = NewBatch();
  putThenDelete->Put(K("x"), a_);
  putThenDelete->Delete(K("x"));
  Commit(*putThenDelete, Version(7, 9));
  auto deleteThenPut = NewBatch();
  deleteThenPut->Delete(K("y"));
  deleteThenPut->Put(K("y"), a_);
  Commit(*deleteThenPut, Version(7, 10));
  const auto records = db_.Records();
  EXPECT_EQ(
      records.count(V3::MakeDataKey(V3::RecordKind::Deletion, K("x"), Version(7, 9), Version(7, 9)).ToString()), 1u);
  EXPECT_EQ(records.count(V3::MakeDataKey(V3::RecordKind::Value, K("y"), Version(7, 10), Version(7, 10)).ToString()),
            1u);
  EXPECT_EQ(records.size(), 4u);
}

// Changes in any order, with keys changed again before or after others:
// the batch holds each key once, in key order, with its latest change.
TEST_F(VersionedWriteBatchTest, LatestChangeOfEachKeyWinsInAnyOrder) {
  struct Change {
    const char* key;
    const char* value;  // null: a delete
  };
  struct Case {
    const char* name;
    std::vector<Change> changes;
    std::vector<std::string> expected;  // "key=value" or "key-" in key order
  };
  const std::vector<Case> cases = {
      {"ascending", {{"a", "1"}, {"b", "2"}, {"c", "3"}}, {"a=1", "b=2", "c=3"}},
      {"descending", {{"c", "3"}, {"b", "2"}, {"a", "1"}}, {"a=1", "b=2", "c=3"}},
      {"last key again", {{"a", "1"}, {"b", "2"}, {"b", "longer"}, {"b", "x"}}, {"a=1", "b=x"}},
      {"earlier key again", {{"a", "1"}, {"b", "2"}, {"a", "9"}}, {"a=9", "b=2"}},
      {"earlier key deleted", {{"a", "1"}, {"b", "2"}, {"a", nullptr}}, {"a-", "b=2"}},
      {"deleted then put out of order", {{"b", nullptr}, {"a", "1"}, {"b", "7"}}, {"a=1", "b=7"}},
      {"key changed thrice apart",
       {{"m", "1"}, {"a", "2"}, {"m", "3"}, {"c", "4"}, {"m", nullptr}, {"b", "5"}},
       {"a=2", "b=5", "c=4", "m-"}},
      {"in order after reading the size",
       {{"b", "1"}, {"a", "2"}, {"size", nullptr}, {"c", "3"}, {"a", "4"}},
       {"a=4", "b=1", "c=3"}},
      {"out of order after reading the size",
       {{"c", "1"}, {"size", nullptr}, {"a", "2"}, {"c", "3"}, {"b", "4"}},
       {"a=2", "b=4", "c=3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto batch = NewBatch();
    for (const Change& change : c.changes) {
      if (std::string(change.key) == "size") {
        batch->GetSize();
      } else if (change.value == nullptr) {
        batch->Delete(K(change.key));
      } else {
        batch->Put(K(change.key), MakeTuple({TupleElement(change.value)}));
      }
    }
    std::vector<std::string> expected;
    for (const std::string& text : c.expected) {
      const size_t split = text.find_first_of("=-");
      const Tuple key = K(text.substr(0, split).c_str());
      expected.push_back(text[split] == '='
                             ? "1" + key.ToString() +
                                   MakeTuple({TupleElement(text.substr(split + 1).c_str())}).ToString()
                             : "2" + key.ToString() + ConstTuple().ToString());
    }
    std::vector<std::string> seen;
    batch->Visit([&](KeyStoreOperation op, const ConstTuple& key, const ConstTuple& value) {
      seen.push_back(std::to_string(static_cast<int>(op)) + key.ToString() + value.ToString());
    });
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(batch->GetSize(), expected.size());
  }
}

TEST_F(VersionedWriteBatchTest, WritesDeletesFirstThenPutsInKeyOrder) {
  auto batch = NewBatch();
  batch->Put(K("k2"), a_);
  batch->Delete(K("k3"));
  batch->Delete(K("k1"));
  Commit(*batch, Version(7, 9));
  std::vector<std::string> order;
  for (const Seen& seen : handled_) {
    order.push_back(seen.key);
  }
  EXPECT_EQ(order, (std::vector<std::string>{
                       V3::MakeDataKey(V3::RecordKind::Deletion, K("k1"), Version(7, 9), Version(7, 9)).ToString(),
                       V3::MakeDataKey(V3::RecordKind::Deletion, K("k3"), Version(7, 9), Version(7, 9)).ToString(),
                       V3::MakeDataKey(V3::RecordKind::Value, K("k2"), Version(7, 9), Version(7, 9)).ToString()}));
}

TEST_F(VersionedWriteBatchTest, NewKeyGetsTheCommitVersionAsCreation) {
  auto batch = NewBatch();
  batch->Put(K("k"), a_);
  Commit(*batch, Version(7, 9));
  ASSERT_EQ(handled_.size(), 1u);
  EXPECT_EQ(handled_[0].previousKey, "()");
  EXPECT_TRUE(handled_[0].previousValuePresent);
  EXPECT_EQ(handled_[0].previousValue, "()");
  EXPECT_EQ(handled_[0].version, Version(7, 9));
  EXPECT_EQ(db_.Records(),
            (std::map<std::string, std::string>{
                {V3::MakeDataKey(V3::RecordKind::Value, K("k"), Version(7, 9), Version(7, 9)).ToString(),
                 keystore_test::Text(a_.GetRange())},
                {V3::MakeIndexKey(Version(7, 9), K("k"), Version(7, 9)).ToString(), Byte(1)}}));
  EXPECT_TRUE(db_.ChecksumMatches());
}

TEST_F(VersionedWriteBatchTest, DeleteOfAnUnknownKeyStillWritesADeletionRecord) {
  auto batch = NewBatch();
  batch->Delete(K("k"));
  Commit(*batch, Version(7, 9));
  EXPECT_EQ(db_.Records(),
            (std::map<std::string, std::string>{
                {V3::MakeDataKey(V3::RecordKind::Deletion, K("k"), Version(7, 9), Version(7, 9)).ToString(), ""},
                {V3::MakeIndexKey(Version(7, 9), K("k"), Version(7, 9)).ToString(), Byte(2)}}));
}

TEST_F(VersionedWriteBatchTest, PutAfterDeletionKeepsTheCreationVersionAndReplacesTheRecord) {
  db_.StoreRecord(V3::RecordKind::Deletion, K("k"), Version(7, 4), Version(7, 1));
  auto batch = NewBatch();
  batch->Put(K("k"), a_);
  Commit(*batch, Version(7, 9));
  const Tuple previous = V3::MakeDataKey(V3::RecordKind::Deletion, K("k"), Version(7, 4), Version(7, 1));
  ASSERT_EQ(handled_.size(), 1u);
  EXPECT_EQ(handled_[0].previousKey, previous.ToString());
  EXPECT_EQ(db_.Records(),
            (std::map<std::string, std::string>{
                {V3::MakeDataKey(V3::RecordKind::Value, K("k"), Version(7, 9), Version(7, 1)).ToString(),
                 keystore_test::Text(a_.GetRange())},
                {V3::MakeIndexKey(Version(7, 9), K("k"), Version(7, 1)).ToString(), Byte(1)}}));
  EXPECT_TRUE(db_.ChecksumMatches());

  // And the next delete carries the same creation version on.
  auto deletion = NewBatch();
  deletion->Delete(K("k"));
  Commit(*deletion, Version(7, 12));
  EXPECT_EQ(handled_.back().previousValue, a_.ToString());
  EXPECT_EQ(db_.Records().count(
                V3::MakeDataKey(V3::RecordKind::Deletion, K("k"), Version(7, 12), Version(7, 1)).ToString()),
            1u);
  EXPECT_EQ(db_.Records().size(), 2u);
  EXPECT_TRUE(db_.ChecksumMatches());
}

TEST_F(VersionedWriteBatchTest, MergesWildcardsWithThePreviousValue) {
  const Tuple previous = MakeTuple({TupleElement("a"), TupleElement("b"), TupleElement("z")});
  struct Case {
    const char* name;
    Tuple previous;
    Tuple value;
    Tuple expected;
  };
  const std::vector<Case> cases = {
      {"any keeps", previous, MakeTuple({TupleElement::Any(), TupleElement("x")}),
       MakeTuple({TupleElement("a"), TupleElement("x")})},
      {"any suffix keeps the rest", previous, MakeTuple({TupleElement("x"), TupleElement::AnySuffix()}),
       MakeTuple({TupleElement("x"), TupleElement("b"), TupleElement("z")})},
      {"any beyond the previous", MakeTuple({TupleElement("a")}),
       MakeTuple({TupleElement::Any(), TupleElement::Any(), TupleElement::Any()}),
       MakeTuple({TupleElement("a"), TupleElement::Empty(), TupleElement::Empty()})},
      {"empty value", previous, Tuple(), Tuple()},
      {"no previous", Tuple(), MakeTuple({TupleElement::Any(), TupleElement("x")}),
       MakeTuple({TupleElement::Empty(), TupleElement("x")})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(V3::VersionedWriteBatch::MergeWildcards(c.previous, c.value).ToString(), c.expected.ToString());
  }
  // Bare bytes (a format-3 file of 9 bytes opens its metadata block with the
  // byte of the __any__ tag) are written as they are, and so is a value over
  // a previous one that is bare.
  std::string block(24, '\0');
  block[0] = 9;
  const Tuple bare(ConstTuple(block.data(), block.size()));
  ASSERT_FALSE(bare.IsValid());
  for (const auto& [before, value] : {std::pair<Tuple, Tuple>{previous, bare}, std::pair<Tuple, Tuple>{bare, a_}}) {
    const Tuple merged = V3::VersionedWriteBatch::MergeWildcards(before, value);
    EXPECT_EQ(std::string(merged.Data(), merged.DataSize()), std::string(value.Data(), value.DataSize()));
  }

  db_.StoreRecord(V3::RecordKind::Value, K("k"), Version(7, 4), Version(7, 1), previous);
  auto merging = NewBatch(true);
  merging->Put(K("k"), MakeTuple({TupleElement::Any(), TupleElement("x")}));
  Commit(*merging, Version(7, 9));
  EXPECT_EQ(handled_.back().value, MakeTuple({TupleElement("a"), TupleElement("x")}).ToString());
  auto plain = NewBatch(false);
  plain->Put(K("k"), MakeTuple({TupleElement::Any()}));
  Commit(*plain, Version(7, 10));
  EXPECT_EQ(handled_.back().value, MakeTuple({TupleElement::Any()}).ToString());
}

TEST_F(VersionedWriteBatchTest, EmptyBatchWritesNothing) {
  auto batch = NewBatch();
  Commit(*batch, Version(7, 9));
  EXPECT_TRUE(handled_.empty());
  EXPECT_TRUE(db_.Records().empty());
}

TEST_F(VersionedWriteBatchTest, TextFormListsTheRecordWrites) {
  auto batch = NewBatch();
  batch->Put(K("k"), a_);
  batch->WriteRecords(Version(7, 9));
  std::ostringstream text;
  text << *batch;
  EXPECT_EQ(text.str(), "Versioned write batch commit:\n{\nCommitting put" +
                            V3::MakeDataKey(V3::RecordKind::Value, K("k"), Version(7, 9), Version(7, 9)).ToString() +
                            "\nCommitting put" + V3::MakeIndexKey(Version(7, 9), K("k"), Version(7, 9)).ToString() +
                            "\n}\n");
}

}  // namespace
