// Commits through the store into a real LMDB store: what the chain commits
// is on disk after the store closes, and a refusal in the prepare pass, at
// any stage, leaves the whole key space on disk exactly as it was; an index
// registered through the store's set-up is kept by the real index stage.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Common/Exceptions.h"
#include "Common/Tuple/ConstKeyValue.h"
#include "Common/Tuple/TupleComparator.h"
#include "Common/Tuple/TupleElement.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "MetaStore/MetaStore/MetaStore.h"
#include "MetaStore/MetaStore/MetaStoreAdapter.h"
#include "MetaStore/MetaStore/MetaStoreIndex.h"
#include "TempDir.h"
#include "ThrownBy.h"
#include "StoreTestChain.h"
#include "BoxedTestSupport.h"

using MetaStoreCommonTest::T;
using MetaStoreTest::Journal;
using MetaStoreTest::PassStage;

namespace {

class MetaStoreDiskCommitTest : public ::testing::Test {
 protected:
  void SetUp() override { OpenStore(); }

  void OpenStore() {
    lmdb = std::make_shared<LMDBStore>(std::make_shared<TupleComparator>(), LMDBStore::kDefaultEnvironmentFlags,
                                       nullptr);
    lmdb->Open(dir.Path() / "meta", PersistentKeyStore::ResourcePolicy::Keep);
    MetaStoreParams params;
    params.keyStore = lmdb;
    store = std::make_unique<MetaStore>(params);
    top = std::make_shared<PassStage>(parent, "Top", &journal);
    middle = std::make_shared<PassStage>(parent, "Middle", &journal);
    store->AddStage(std::make_shared<MetaStoreAdapter>(parent, lmdb, 0));
    store->AddStage(middle);
    store->AddStage(top);
    store->LinkStages();
    store->Open();
  }

  void CloseStore() {
    store.reset();
    lmdb.reset();
  }

  void Commit(const std::vector<std::pair<std::string, std::string>>& puts,
              const std::vector<std::string>& deletes) {
    auto batch = store->CreateWriteBatch();
    for (const auto& [key, value] : puts) {
      batch->Put(T(key), T(value));
    }
    for (const std::string& key : deletes) {
      batch->Delete(T(key));
    }
    store->Commit(batch);
  }

  std::string ReadPlain() {
    const Tuple begin = T("a"), end = T("z");
    auto iterator = store->GetIterator(KeyRangeQuery(TupleRange(begin.GetRange(), end.GetRange()), kNoSnapshotId));
    std::string text;
    for (iterator->MoveFirst(); iterator->IsValid(); iterator->MoveNext()) {
      text += iterator->GetKey().ToString() + "=" + iterator->GetValue().ToString() + ";";
    }
    return text;
  }

  TempDir dir;
  Logger parent{"MetaStore"};
  Journal journal;
  std::shared_ptr<LMDBStore> lmdb;
  std::shared_ptr<PassStage> top;
  std::shared_ptr<PassStage> middle;
  std::unique_ptr<MetaStore> store;
};

TEST_F(MetaStoreDiskCommitTest, CommittedEntriesAreOnDiskAfterTheStoreCloses) {
  Commit({{"a", "1"}, {"b", "2"}, {"c", "3"}}, {});
  Commit({{"a", "one"}}, {"b"});
  const std::string expected =
      T("a").ToString() + "=" + T("one").ToString() + ";" + T("c").ToString() + "=" + T("3").ToString() + ";";
  EXPECT_EQ(ReadPlain(), expected);
  CloseStore();
  OpenStore();
  EXPECT_EQ(ReadPlain(), expected);
}

TEST_F(MetaStoreDiskCommitTest, ARefusalInThePreparePassLeavesTheKeySpaceOnDiskAsItWas) {
  Commit({{"a", "1"}, {"b", "2"}, {"c", "3"}}, {});
  // An entry of another index shares the key space.
  lmdb->Put(BoxedKey(BoxedIndex::VerModTime, T("n")).GetBoxedTuple().GetRange(),
            BoxedValue(T("t")).GetBoxedTuple().GetRange());
  const std::string before = store->KeyStoreToString();

  for (PassStage* refusing : {top.get(), middle.get()}) {
    SCOPED_TRACE(refusing == top.get() ? "top refuses" : "middle refuses");
    refusing->veto = [](const auto&) { ORVIK_THROW(InvalidStateException("refused")); };
    journal.clear();
    EXPECT_EQ(WrappedMessageOf<InvalidStateException>([&] {
                Commit({{"a", "changed"}, {"d", "4"}}, {"b", "c"});
              }),
              "refused");
    refusing->veto = nullptr;
    EXPECT_EQ(store->KeyStoreToString(), before);
    for (const std::string& line : journal) {
      EXPECT_EQ(line.find(":commit"), std::string::npos) << line;
    }
  }

  CloseStore();
  OpenStore();
  EXPECT_EQ(store->KeyStoreToString(), before);
}

// Stored records are read back without another walk of their elements, so
// malformed bytes are refused where they come in: the commit fails with the
// error a read of them gave, and nothing of its batch reaches the disk.
TEST_F(MetaStoreDiskCommitTest, AMalformedPlainValueIsRefusedByItsCommitAndNothingOfTheBatchIsStored) {
  Commit({{"a", "1"}}, {});
  const std::string before = store->KeyStoreToString();
  // A string element whose length field runs past the end of the bytes.
  const std::string malformed("\x0d\x7f\x01", 3);
  auto batch = store->CreateWriteBatch();
  batch->Put(T("b"), T("2"));
  batch->Put(T("c"), ConstTuple(malformed));
  EXPECT_EQ(WrappedMessageOf<BadValueException>([&] { store->Commit(batch); }), "Invalid tuple structure!");
  EXPECT_EQ(store->KeyStoreToString(), before);
  EXPECT_EQ(ReadPlain(), T("a").ToString() + "=" + T("1").ToString() + ";");
}

TEST(MetaStoreIndexSetUpTest, AnIndexGivenToSetUpIsMaintainedByEveryCommitOnDisk) {
  TempDir dir;
  Logger parent("MetaStore");
  auto lmdb =
      std::make_shared<LMDBStore>(std::make_shared<TupleComparator>(), LMDBStore::kDefaultEnvironmentFlags, nullptr);
  lmdb->Open(dir.Path() / "meta", PersistentKeyStore::ResourcePolicy::Keep);
  MetaStoreParams params;
  params.keyStore = lmdb;
  MetaStore store(params);
  store.AddStage(std::make_shared<MetaStoreAdapter>(parent, lmdb, 0));
  store.AddStage(std::make_shared<MetaStoreIndex>(parent));
  store.LinkStages();
  store.Open();

  // Records ("file", name) -> (folder) are indexed as ("byFolder", folder, name).
  MetaStoreSetupParams setup;
  MetaStoreIndexBuilder byFolder;
  const std::string filePrefix = T("file").ToString().substr(0, T("file").ToString().size() - 1);
  auto isFile = [filePrefix](const ConstTuple& key) { return key.ToString().rfind(filePrefix, 0) == 0; };
  byFolder.filter = isFile;
  byFolder.builder = [isFile](const ConstKeyValue& record) {
    if (!isFile(record.GetKey())) {
      return std::make_pair(Tuple(), Tuple());
    }
    Tuple key = T("byFolder");
    key.AppendCompact(TupleElement(record.GetValue().ToString()));
    key.AppendCompact(TupleElement(record.GetKey().ToString()));
    return std::make_pair(std::move(key), Tuple());
  };
  setup.indexBuilders.push_back(byFolder);
  store.SetUp(setup);

  auto batch = store.CreateWriteBatch();
  batch->Put(T("file", "a"), T("docs"));
  store.Commit(batch);
  auto indexEntries = [&] {
    const Tuple begin = T("byFolder"), end = T("byFolder", TupleElement::Max());
    auto iterator = store.GetIterator(KeyRangeQuery(TupleRange(begin.GetRange(), end.GetRange()), kNoSnapshotId));
    int count = 0;
    for (iterator->MoveFirst(); iterator->IsValid(); iterator->MoveNext()) {
      ++count;
    }
    return count;
  };
  EXPECT_EQ(indexEntries(), 1);

  // Deleting the record deletes its index entry.
  batch = store.CreateWriteBatch();
  batch->Delete(T("file", "a"));
  store.Commit(batch);
  EXPECT_EQ(indexEntries(), 0);

  // Dropping keys of a plain range goes through the index stage, which
  // deletes what it reads there in one commit.
  batch = store.CreateWriteBatch();
  batch->Put(T("file", "b"), T("docs"));
  batch->Put(T("other"), T("kept"));
  store.Commit(batch);
  EXPECT_EQ(indexEntries(), 1);
  const Tuple begin = T("byFolder"), end = T("byFolder", TupleElement::Max());
  store.DropKeys(KeyRangeQuery(TupleRange(begin.GetRange(), end.GetRange()), kNoSnapshotId));
  EXPECT_EQ(indexEntries(), 0);
  const Tuple other = T("other");
  auto kept = store.GetIterator(KeyRangeQuery(TupleRange(other.GetRange(), other.GetRange()), kNoSnapshotId));
  kept->MoveFirst();
  ASSERT_TRUE(kept->IsValid());
  EXPECT_EQ(kept->GetValue().ToString(), T("kept").ToString());
}

}  // namespace
