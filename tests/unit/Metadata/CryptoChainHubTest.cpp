// Two clients of one kelsum through the hub for tests over TLS on 127.0.0.1,
// each a client metadata store on its own LMDB file with the parent-link
// index: the first reaches the whole kelsum and makes a tree; the second
// reaches only a share deep inside it and, after the first one's
// synchronisation, derives from the records it fetches (and the parent links
// its store derives from them) the very keys the first one made: forward
// below its share, backward above it. The hub derives the parent links of
// what clients push as well, so a cold client walks up from an entry to the
// keys above it without listing a directory first.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Actors/ActorCall.h"
#include "Common/Exceptions.h"
#include "KeyStore/Common/AwaitingTupleKeyStore.h"
#include "MetaStore/Interface/MetaStoreCacheControl.h"
#include "MetaStore/Interface/MetaStoreSetup.h"
#include "MetadataTestSupport.h"
#include "Metadata/FileSystemRequestBuilders.h"
#include "ThrownBy.h"
#include "unit/Metadata/HubFsFixture.h"
#include "unit/MetadataKvHelpers/KvTestSupport.h"

using MetadataTest::PutEntryRecord;
using MetadataTest::TestEntry;

namespace {

std::string Text(const SecureString& key) { return std::string(key.data(), key.size()); }

/// One client: its store actor, a blocking store in front of it, the raw
/// manager over that and a crypto context for the shares it reaches.
struct Client {
  Client(ActorRef actor, NodeId node, const ShareAccessList& shares,
         const std::shared_ptr<const NodeKvHelper>& helper)
      : node(node), hub(std::move(actor)) {
    CallExternal(0, hub.Actor(), &MetaStoreIndexControl::RegisterIndex, MakeParentLinkIndex(*helper));
    // As the file-system actor sets its cache up: fetches of listings and of
    // parent links become the procedures the hub answers.
    for (auto& builder : FileSystemRequestBuilders::GetAll(helper, FileSystemRequestLimits{})) {
      CallExternal(0, hub.Actor(), &MetaStoreCacheControl::RegisterRequestBuilder, builder);
    }
    store = &hub.Store();
    raw = std::make_unique<RawFileSystemManager>(*store, *helper);
    context = std::make_unique<FsCryptoContext>(shares, std::make_unique<AESCrypto>(), 64, KelsumVersion::V11);
    context->SetRawFileSystemManager(raw.get());
  }

  void Synchronize() { hub.Synchronize(); }

  NodeId node;
  HubFsTest::HubStore hub;
  BlockingTupleKeyStore* store = nullptr;
  std::unique_ptr<RawFileSystemManager> raw;
  std::unique_ptr<FsCryptoContext> context;
};

ShareAccess RootShare() {
  const AESCrypto cipher;
  ShareAccess root;
  root.rootId = FileId::Root();
  root.access.fwdKey = cipher.GenerateKey();
  root.access.bwdKey = cipher.GenerateKey();
  root.access.permissions = Permissions{1, 2};
  return root;
}

class CryptoChainHubTest : public ::testing::Test {
 protected:
  CryptoChainHubTest() : helper_(NodeKvHelper::Create(KelsumVersion::V11)) {}
  ~CryptoChainHubTest() override { clients_.clear(); }

  Client& AddClient(NodeId node, const ShareAccessList& shares) {
    clients_.push_back(std::make_unique<Client>(hub_.AddClient(node), node, shares, helper_));
    return *clients_.back();
  }

  TestEntry Put(Client& client, const LinkId& parent, const std::string& name, FsEntry::Type type) {
    TestEntry entry;
    entry.type = type;
    entry.fileId = FileId(++counter_, client.node);
    entry.linkId = LinkId(FileId(++counter_, client.node));
    entry.keys = MakeEntryKeys(type, *client.context);
    entry.key = PutEntryRecord(*client.store, *helper_, *client.context, parent, name, entry);
    return entry;
  }

  // The request builders ask the process's kelsum version.
  KvHelpersTest::KelsumScope kelsum_{KelsumVersion::V11};
  std::shared_ptr<const NodeKvHelper> helper_;
  FsProcsTest::HubClients hub_;
  std::vector<std::unique_ptr<Client>> clients_;
  uint64_t counter_ = 100;
};

TEST_F(CryptoChainHubTest, AClientWithADeepShareDerivesTheKeysAnotherClientMade) {
  const ShareAccess root = RootShare();
  Client& maker = AddClient(1, {root});
  // root / projects / team / notes.txt, root / other.txt
  const TestEntry projects = Put(maker, FileId::Root(), "projects", FsEntry::Type::Dir);
  const TestEntry team = Put(maker, projects.linkId, "team", FsEntry::Type::Dir);
  const TestEntry notes = Put(maker, team.linkId, "notes.txt", FsEntry::Type::File);
  const TestEntry other = Put(maker, FileId::Root(), "other.txt", FsEntry::Type::File);
  maker.Synchronize();

  ShareAccess teamShare;
  teamShare.rootId = team.linkId;
  teamShare.access.fwdKey = team.keys.entryKey;
  teamShare.access.bwdKey = team.keys.nameKey;
  teamShare.principals.push_back({{2}, Permissions{3}});
  teamShare.access.permissions = Permissions{3};
  Client& reader = AddClient(2, {teamShare});
  // The reader lists the directories on the way to its share and the share
  // itself: the entries arrive from the hub, and its store derives their
  // parent links. (Names above the share stay sealed to it: it cannot open
  // them forwards.)
  ASSERT_EQ(reader.raw->ReadRawDir(FileId::Root()).entries.size(), 2u);
  ASSERT_EQ(reader.raw->ReadRawDir(projects.linkId).entries.size(), 1u);
  ASSERT_EQ(reader.raw->ReadRawDir(team.linkId).entries.size(), 1u);
  EXPECT_EQ(Text(reader.context->GetFwdCryptoKey(notes.linkId)), Text(notes.keys.entryKey));
  EXPECT_EQ(Text(reader.context->GetBwdCryptoKey(notes.linkId, {})), Text(notes.keys.nameKey));
  EXPECT_EQ(Text(reader.context->GetBwdCryptoKey(projects.linkId, {})), Text(projects.keys.nameKey));
  EXPECT_EQ(Text(reader.context->GetBwdCryptoKey(FileId::Root(), {})), Text(*root.access.bwdKey));
  EXPECT_EQ(reader.context->GetAccessData(notes.linkId).permissions, Permissions{3});
  // Nothing beside the share opens.
  EXPECT_EQ(MessageOf<CryptoException>([&] { reader.context->GetFwdCryptoKey(other.linkId); }),
            "Could not find fwd crypto key for " + other.linkId.Version::ToString());

  // The other way: what the reader makes inside its share, the maker opens
  // once it lists the directory again.
  const TestEntry draft = Put(reader, team.linkId, "draft.txt", FsEntry::Type::File);
  reader.Synchronize();
  maker.Synchronize();
  ASSERT_EQ(maker.raw->ReadRawDir(team.linkId).entries.size(), 2u);
  EXPECT_EQ(Text(maker.context->GetFwdCryptoKey(draft.linkId)), Text(draft.keys.entryKey));
  EXPECT_TRUE(maker.raw->IsInSubtree(projects.linkId, draft.linkId));
}

TEST_F(CryptoChainHubTest, AColdClientResolvesAnEntrysKeysBackwardsWithoutListingItsParent) {
  const ShareAccess root = RootShare();
  Client& maker = AddClient(1, {root});
  // root / projects / team / notes.txt
  const TestEntry projects = Put(maker, FileId::Root(), "projects", FsEntry::Type::Dir);
  const TestEntry team = Put(maker, projects.linkId, "team", FsEntry::Type::Dir);
  const TestEntry notes = Put(maker, team.linkId, "notes.txt", FsEntry::Type::File);
  maker.Synchronize();

  // Cold clients of the same share of the root, each asked for one entry
  // first: its parent links come from the hub, one level at a time, and the
  // backward keys follow from them. The forward key of the entry then comes
  // down the same chain.
  struct Case {
    const char* name;
    const TestEntry& entry;
    FileId parent;
  };
  NodeId node = 10;
  for (const Case& c : std::vector<Case>{
           {"file", notes, team.linkId}, {"directory", team, projects.linkId}, {"top", projects, FileId::Root()}}) {
    SCOPED_TRACE(c.name);
    Client& cold = AddClient(++node, {root});
    EXPECT_EQ(Text(cold.context->GetBwdCryptoKey(c.entry.linkId, {})), Text(c.entry.keys.nameKey));
    EXPECT_EQ(Text(cold.context->GetFwdCryptoKey(c.entry.linkId)), Text(c.entry.keys.entryKey));
    EXPECT_EQ(cold.raw->GetParentId(c.entry.linkId), c.parent);
  }
}

}  // namespace
