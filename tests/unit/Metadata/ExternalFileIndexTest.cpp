// The index of linked files as the metadata store keeps it: a real store
// actor over LMDB with the index registered, records committed and deleted
// through it, the index read back from the same store.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "Common/BasicTypes/Version.h"
#include "Common/FileId/FileId.h"
#include "Common/Tuple/Tuple.h"
#include "Common/Tuple/TupleElement.h"
#include "KeyStore/Common/AwaitingTupleKeyStore.h"
#include "KeyStore/Common/KeyRangeQuery.h"
#include "MetaStore/Interface/MetaStoreSetup.h"
#include "MetaStoreActors.h"
#include "Metadata/ExternalFileIndex.h"
#include "Metadata/KvHelpers/BasePointerKvHelper.h"
#include "Metadata/KvHelpers/NodeKvHelper.h"
#include "TempDir.h"
#include "TestDeadline.h"

namespace {

// Keys are compared as text, so a failed check prints them in readable form.
std::string Hex(const ConstTuple& tuple) { return tuple.ToString(); }

class ExternalFileIndexTest : public ::testing::Test {
 protected:
  ExternalFileIndexTest() {
    // The index has to be registered before the first record is committed, as the tests expect an
    // entry right after each put. The constructor body runs after all members are set up, so
    // nodes_ is ready although it is declared last.
    CallExternal(0, actor_, &MetaStoreIndexControl::RegisterIndex, MakeExternalFileIndex(*nodes_));
  }
  // The actor threads must have ended before the members go, and nodes_, which the index was made
  // from, is destroyed first of them.
  ~ExternalFileIndexTest() override { system_.Stop(test_support::kDeadline); }

  void Put(const Tuple& key, const Tuple& value) {
    auto batch = store_.CreateWriteBatch();
    batch->Put(key, value);
    store_.Commit(batch);
  }
  void Delete(const Tuple& key) {
    auto batch = store_.CreateWriteBatch();
    batch->Delete(key);
    store_.Commit(batch);
  }
  /// Every key of the index, in order.
  std::vector<std::string> Indexed() {
    Tuple start;
    start.AppendCompact(TupleElement(uint8_t{18})).AppendCompact(TupleElement(uint8_t{11}));
    // The copy is taken while start holds only the shared prefix. Adding the lowest bound to one
    // and the highest to the other then encloses every key under that prefix.
    Tuple end = start;
    start.AppendCompact(TupleElement::Min());
    end.AppendCompact(TupleElement::Max());
    std::vector<std::string> keys;
    // The read goes through the same actor as the commits, with no snapshot given, so it sees the
    // current state of the index.
    for (auto it = store_.GetIterator(KeyRangeQuery(TupleRange(start.GetRange(), end.GetRange()), kNoSnapshotId));
         it->IsValid(); it->MoveNext()) {
      keys.push_back(Hex(it->GetKey()));
    }
    return keys;
  }

  // Only the first byte of the data store id varies, because the index key is made from that id
  // and the file id. The other fields are the same in each pointer.
  static ObjectLayout::SingleObjectPointer Single(uint8_t store) {
    ObjectLayout::SingleObjectPointer pointer{"url", "object", "iv", "", {}};
    pointer.dataStoreId.data[0] = store;
    return pointer;
  }

  // Declared first and so destroyed last, after the system whose store has its files in this
  // directory.
  TempDir dir_;
  ActorSystem system_{std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(2)};
  ActorRef actor_ = StoreActorsTest::StartHubStore(system_, StoreActorsTest::OpenTupleLmdb(dir_.Path() / "meta"));
  BlockingTupleKeyStore store_{actor_, 0};
  std::unique_ptr<NodeKvHelper> nodes_ = NodeKvHelper::Create(KelsumVersion::V11);
};

TEST_F(ExternalFileIndexTest, SingleObjectPointersAreIndexedByTheirDataStoreAndLeaveWithThem) {
  const FileId first = FileId(101, 1);
  const FileId second = FileId(102, 1);
  const NodeKvHelper::BasePointerBase& pointers = nodes_->BasePointer();
  Put(pointers.MakeKey(first), pointers.MakeValue(Single(7)));
  // A link to a URL names no data store, so of the two records only the first is indexed.
  Put(pointers.MakeKey(second), pointers.MakeValue(ObjectLayout::HttpPointer{"http://h/x"}));
  EXPECT_EQ(Indexed(), std::vector<std::string>{Hex(MakeExternalFileIndexKey(Single(7).dataStoreId, first))});

  // A pointer that turns into a link to a URL takes its entry along.
  Put(pointers.MakeKey(first), pointers.MakeValue(ObjectLayout::HttpPointer{"http://h/y"}));
  EXPECT_TRUE(Indexed().empty());
  // The change in the other direction: a link to a URL that becomes a single object gains an
  // entry, under store 9.
  Put(pointers.MakeKey(second), pointers.MakeValue(Single(9)));
  EXPECT_EQ(Indexed(), std::vector<std::string>{Hex(MakeExternalFileIndexKey(Single(9).dataStoreId, second))});
  // The delete names only the pointer's key and not store 9, yet the index entry has to go with
  // it.
  Delete(pointers.MakeKey(second));
  EXPECT_TRUE(Indexed().empty());
}

TEST_F(ExternalFileIndexTest, ADamagedPointerRecordIsStoredWithoutAnEntry) {
  const FileId file = FileId(103, 1);
  Tuple damaged;
  damaged.AppendCompact(TupleElement(uint8_t{1}));  // a single-object record cut short
  // The commit itself must succeed: a value the index cannot read costs the file its entry, not
  // the write.
  Put(nodes_->BasePointer().MakeKey(file), damaged);
  EXPECT_TRUE(Indexed().empty());
}

}  // namespace
