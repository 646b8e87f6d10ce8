// A cold client lists a directory that another client made, through the hub
// for tests over TLS on 127.0.0.1: its cache turns the fetch of the
// directory's entries into "GetDirRecursive" (and the fetch of an entry's
// parent links into "GetParentDir"), which the hub's store answers with the
// sub-directories' records as well, so they are there when the client goes
// offline. A client whose cache has no request builders fetches the plain
// range only. "RefreshDir" on a client fetches one cached directory again.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "KeyStore/Common/KeyRangeQuery.h"
#include "KeyStore/Common/TupleKeyStore.h"
#include "MetaStore/Interface/MetaStoreCacheControl.h"
#include "MetaStore/Interface/SynchronizerControl.h"
#include "Metadata/FileSystemRequestBuilders.h"
#include "Metadata/FileSystemStoredProcs.h"
#include "Metadata/StoredProcNames.h"
#include "MetaStore/Interface/MetaStoreStoredProc.h"
#include "unit/Metadata/HubClients.h"
#include "unit/Metadata/ProcTestSupport.h"

using namespace FsProcsTest;

namespace {

class HubFetchTest : public ::testing::Test {
 protected:
  ActorRef AddClient(NodeId node, bool withBuilders) {
    ActorRef ref = hub_.AddClient(node);
    if (withBuilders) {
      for (auto& builder : FileSystemRequestBuilders::GetAll(helper_, FileSystemRequestLimits{})) {
        CallExternal(0, ref, &MetaStoreCacheControl::RegisterRequestBuilder, builder);
      }
    }
    return ref;
  }

  static void Put(const ActorRef& client, const std::vector<std::pair<Tuple, Tuple>>& records) {
    auto batch = CallExternal(0, client, &TupleKeyStore::CreateWriteBatch);
    for (const auto& [key, value] : records) {
      batch->Put(key, value);
    }
    CallExternal(0, client, &TupleKeyStore::Commit, batch);
  }

  /// An entry with its parent link and metadata, written by the client.
  Entry Add(const ActorRef& client, const FileId& parent, uint8_t type, uint64_t number) {
    Entry entry{parent, LinkId(FileId(++next_, 3)), FileId(++next_, 3), type, NameHash(number)};
    Put(client, {{entry.Key(), entry.Value()},
                 {entry.ParentLinkKey(), Compact({TupleElement(Bytes("bwd"))})},
                 {entry.MetadataKey(), ProcStore::Metadata(entry.file, 0)}});
    return entry;
  }

  static std::vector<std::string> Read(const ActorRef& client, const MutableBufferPair& range) {
    auto found =
        CallExternal(0, client, &TupleKeyStore::GetIterator,
                     KeyRangeQuery(TupleRange(range.first.GetRange(), range.second.GetRange()), kNoSnapshotId));
    std::vector<std::string> keys;
    for (; found->IsValid(); found->MoveNext()) {
      keys.push_back(found->GetKey().ToString());
    }
    return keys;
  }

  static std::vector<std::string> KeysOf(const std::vector<Entry>& entries) {
    std::vector<std::string> keys;
    for (const Entry& entry : entries) {
      keys.push_back(entry.Key().ToString());
    }
    std::sort(keys.begin(), keys.end());
    return keys;
  }

  /// A directory of two files and a sub-directory of two files, made by a
  /// writer and pushed to the hub.
  void MakeTree() {
    const ActorRef writer = AddClient(1, false);
    // The directory itself, in the root, so that its parent chain is whole.
    const Entry dir{FileId::Root(), LinkId(kDir), FileId(51, 3), 2, NameHash(99)};
    Put(writer, {{dir.Key(), dir.Value()}, {dir.ParentLinkKey(), Compact({TupleElement(Bytes("bwd"))})}});
    top_ = {Add(writer, kDir, 1, 1), Add(writer, kDir, 1, 2), Add(writer, kDir, 2, 3)};
    sub_ = {Add(writer, top_[2].link, 1, 4), Add(writer, top_[2].link, 1, 5)};
    CallExternal(0, writer, &SynchronizerControl::Synchronize);
  }

  const FileId kDir = FileId(50, 3);
  KvHelpersTest::KelsumScope kelsum_{KelsumVersion::V11};
  std::shared_ptr<const NodeKvHelper> helper_ = NodeKvHelper::Create(KelsumVersion::Unknown);
  HubClients hub_;
  std::vector<Entry> top_;
  std::vector<Entry> sub_;
  uint64_t next_ = 1000;
};

}  // namespace

TEST_F(HubFetchTest, AColdClientListsADirectoryAnotherMadeAndHasItsSubDirectoryFromTheSameFetch) {
  MakeTree();
  const ActorRef reader = AddClient(2, true);
  const uint64_t before = hub_.RequestCount();
  EXPECT_EQ(Read(reader, Helper().MakeChildrenRange(kDir)), KeysOf(top_));
  EXPECT_GE(hub_.RequestCount(), before + 1);

  // The hub answered the sub-directory's entries and every child's node with
  // the same call: they are there without the hub.
  CallExternal(0, reader, &MetaStoreCacheControl::SetOfflineMode, true);
  const uint64_t offline = hub_.RequestCount();
  EXPECT_EQ(Read(reader, Helper().MakeChildrenRange(top_[2].link)), KeysOf(sub_));
  EXPECT_EQ(Read(reader, Helper().MakeNodeRange(sub_[1].file)),
            (std::vector<std::string>{sub_[1].MetadataKey().ToString()}));
  EXPECT_EQ(hub_.RequestCount(), offline);
}

TEST_F(HubFetchTest, WithoutRequestBuildersTheSameReadBringsThePlainRangeOnly) {
  MakeTree();
  const ActorRef reader = AddClient(2, false);
  EXPECT_EQ(Read(reader, Helper().MakeChildrenRange(kDir)), KeysOf(top_));
  CallExternal(0, reader, &MetaStoreCacheControl::SetOfflineMode, true);
  EXPECT_TRUE(Read(reader, Helper().MakeChildrenRange(top_[2].link)).empty());
}

TEST_F(HubFetchTest, AFetchOfAnEntrysParentLinksBringsItsParentsListing) {
  MakeTree();
  const ActorRef reader = AddClient(2, true);
  EXPECT_EQ(Read(reader, Helper().MakeParentLinkRange(sub_[0].link)),
            (std::vector<std::string>{sub_[0].ParentLinkKey().ToString()}));
  CallExternal(0, reader, &MetaStoreCacheControl::SetOfflineMode, true);
  EXPECT_EQ(Read(reader, Helper().MakeChildrenRange(top_[2].link)), KeysOf(sub_));
  // And the chain above it: the record that names the sub-directory.
  const MutableBufferPair named = Helper().BuildChildKey(kDir, Bytes(top_[2].nameHash.substr(0, 8)));
  EXPECT_EQ(Read(reader, named), (std::vector<std::string>{top_[2].Key().ToString()}));
}

TEST_F(HubFetchTest, RefreshDirBringsAnEntryAnotherClientAddedToAListingTheCacheHolds) {
  MakeTree();
  const ActorRef reader = AddClient(2, true);
  for (auto& [name, procedure] : FileSystemStoredProcs::ClientProcedures(helper_)) {
    CallExternal(0, reader, &MetaStoreProcControl::RegisterProcedure, name, procedure);
  }
  ASSERT_EQ(Read(reader, helper_->MakeChildrenRange(kDir)), KeysOf(top_));

  // Another client adds an entry here and one in the sub-directory; the
  // reader has not synchronised since.
  const ActorRef writer = AddClient(3, false);
  top_.push_back(Add(writer, kDir, 1, 77));
  const std::vector<std::string> subBefore = KeysOf(sub_);
  Add(writer, top_[2].link, 1, 78);
  CallExternal(0, writer, &SynchronizerControl::Synchronize);

  CallExternal(0, reader, &MetaStoreBase::InvokeProc,
               ProcParams(StoredProcNames::kRefreshDir, Compact({TupleElement(kNoSnapshotId), Id(kDir)})));
  CallExternal(0, reader, &MetaStoreCacheControl::SetOfflineMode, true);
  EXPECT_EQ(Read(reader, helper_->MakeChildrenRange(kDir)), KeysOf(top_));
  // The directory alone was fetched again, not its sub-directory.
  EXPECT_EQ(Read(reader, helper_->MakeChildrenRange(top_[2].link)), subBefore);
}
