// Commits through the store into a real LMDB store: what the chain commits
// is on disk after the store closes, and a refusal in the prepare pass, at
// any stage, leaves the whole key space on disk exactly as it was.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Common/Exceptions.h"
#include "Common/Tuple/TupleComparator.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "MetaStore/MetaStore/MetaStore.h"
#include "TempDir.h"
#include "ThrownBy.h"
#include "unit/MetaStore/KeyStoreTestStage.h"
#include "unit/MetaStore/StoreTestChain.h"
#include "unit/MetaStoreCommon/BoxedTestSupport.h"

using MetaStoreCommonTest::T;
using MetaStoreTest::Journal;
using MetaStoreTest::KeyStoreStage;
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
    store->AddStage(std::make_shared<KeyStoreStage>(parent, lmdb));
    store->AddStage(middle);
    store->AddStage(top);
    store->LinkStages();
    store->Open();
  }

  void CloseStore() {
    store.reset();
    lmdb.reset();
  }

  void Commit(const std::vector<std::pair<std::string, std::string>>& puts, const std::vector<std::string>& deletes) {
    auto batch = store->CreateWriteBatch();
    for (const auto& [key, value] : puts) batch->Put(T(key), T(value));
    for (const std::string& key : deletes) batch->Delete(T(key));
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

}  // namespace

TEST_F(MetaStoreDiskCommitTest, CommittedEntriesAreOnDiskAfterTheStoreCloses) {
  Commit({{"a", "1"}, {"b", "2"}, {"c", "3"}}, {});
  Commit({{"a", "one"}}, {"b"});
  const std::string expected = T("a").ToString() + "=" + T("one").ToString() + ";" + T("c").ToString() + "=" +
                               T("3").ToString() + ";";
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
    EXPECT_EQ(WrappedMessageOf<InvalidStateException>([&] { Commit({{"a", "changed"}, {"d", "4"}}, {"b", "c"}); }),
              "refused");
    refusing->veto = nullptr;
    EXPECT_EQ(store->KeyStoreToString(), before);
    for (const std::string& line : journal) EXPECT_EQ(line.find(":commit"), std::string::npos) << line;
  }

  CloseStore();
  OpenStore();
  EXPECT_EQ(store->KeyStoreToString(), before);
}
