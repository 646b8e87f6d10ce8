// The file-system manager of kelsums below V4 as the file-system actor holds
// it: over a client metadata store on LMDB, a real crypto context over a
// share of the root with the raw manager of that format attached, and an id
// generator of its own. Entries are created, found by name in any letter
// case, listed, renamed, replaced, deleted and shared through it, and the
// LMDB file never holds a name or link target in plain text.
#include "Metadata/V3/FileSystemManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "Common/Exceptions.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "Crypto/AESCrypto.h"
#include "Metadata/KvHelpers/V3/PathKvHelper.h"
#include "Metadata/MetadataQuery.h"
#include "Metadata/V3/RawFileSystemManager.h"
#include "MetadataTestSupport.h"
#include "ThrownBy.h"

using MetadataTest::MetadataTestStore;
using V3::PathKvHelper;

namespace {

boost::uuids::uuid Share(uint8_t n) {
  boost::uuids::uuid id{};
  id.data[0] = n;
  return id;
}

CreateEntryParams Entry(FsEntry::Type type, const std::string& name, std::optional<std::string> target = {}) {
  CreateEntryParams params;
  params.type = type;
  params.parent = FileId::Root();
  params.name = name;
  params.linkTarget = std::move(target);
  return params;
}

std::vector<std::string> Names(const QueryDirResult& entries) {
  std::vector<std::string> names;
  for (const QueryDirEntry& entry : entries) names.push_back(entry.name);
  std::sort(names.begin(), names.end());
  return names;
}

/// A client of a format-3 kelsum: its store, crypto context and manager.
class V3Client {
 public:
  V3Client() : raw_(store_.Store()) {
    const AESCrypto cipher;
    ShareAccess root;
    root.rootId = FileId::Root();
    root.name = std::string("root");
    root.principals.push_back({{1}, Permissions{1, 2}});
    root.access.fwdKey = cipher.GenerateKey();
    root.access.permissions = Permissions{1, 2};
    context_ = std::make_unique<FsCryptoContext>(ShareAccessList{root}, std::make_unique<AESCrypto>(), 64,
                                                 KelsumVersion::V3);
    context_->SetRawFileSystemManager(&raw_);
    manager_ = MakeManager();
    manager_->Start(nullptr);
  }
  ~V3Client() {
    if (manager_) manager_->Stop();
  }

  std::unique_ptr<V3::FileSystemManager> MakeManager() {
    FileSystemManagerParams params;
    params.keyStore = &store_.Store();
    params.nodeId = store_.Node();
    params.cryptoContext = context_.get();
    return std::make_unique<V3::FileSystemManager>(std::move(params));
  }

  V3::FileSystemManager& Manager() { return *manager_; }
  MetaStore& Store() { return store_.Store(); }

  size_t PathRecords() {
    size_t count = 0;
    for (auto it = Store().GetIterator(MakeMetadataQuery(PathKvHelper::GetKeyRange())); it->IsValid(); it->MoveNext())
      ++count;
    return count;
  }
  bool Exists(const ConstTuple& key) {
    return Store()
        .GetIterator(MakeMetadataQuery({MutableBuffer(key.GetRange()), MutableBuffer(key.GetRange())}))
        ->IsValid();
  }
  std::string DataFileBytes() {
    manager_->Stop();
    manager_.reset();
    Store().Flush();
    std::ifstream in(store_.DataFile(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  MetadataTestStore store_{KelsumVersion::V3};
  V3::RawFileSystemManager raw_;
  std::unique_ptr<FsCryptoContext> context_;
  std::unique_ptr<V3::FileSystemManager> manager_;
};

class V3FileSystemManagerTest : public ::testing::Test {
 protected:
  V3::FileSystemManager& Manager() { return client_.Manager(); }
  V3Client client_;
};

}  // namespace

TEST_F(V3FileSystemManagerTest, EntriesAreFoundByNameInAnyCaseListedAndReadBack) {
  const EntryKey file = Manager().Create(Entry(FsEntry::Type::File, "README.TXT"));
  const EntryKey dir = Manager().Create(Entry(FsEntry::Type::Dir, "Docs"));
  const EntryKey link = Manager().Create(Entry(FsEntry::Type::Link, "ln", "../target/path"));
  for (const EntryKey* entry : {&file, &dir, &link}) {
    EXPECT_EQ(static_cast<const FileId&>(entry->linkId), entry->fileId);
    EXPECT_EQ(entry->key.size(), 32u);
  }
  // Forward, backward and the link's own record.
  EXPECT_EQ(client_.PathRecords(), 7u);

  struct Case {
    std::string asked;
    bool found;
    std::string stored;
    FileId id;
    FsEntry::Type type;
  };
  const std::vector<Case> cases = {
      {"Readme.txt", true, "README.TXT", file.fileId, FsEntry::Type::File},
      {"README.TXT", true, "README.TXT", file.fileId, FsEntry::Type::File},
      {"docs", true, "Docs", dir.fileId, FsEntry::Type::Dir},
      {"LN", true, "ln", link.fileId, FsEntry::Type::Link},
      {"missing", false, "untouched", FileId(1, 1), FsEntry::Type::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    std::string stored = "untouched";
    LinkId linkId(FileId(1, 1));
    FileId id(1, 1);
    FsEntry::Type type = FsEntry::Type::None;
    EXPECT_EQ(Manager().TryGetEntryInfoByName(LinkId(FileId::Root()), c.asked, &stored, &linkId, &id, &type, nullptr),
              c.found);
    EXPECT_EQ(stored, c.stored);
    EXPECT_EQ(id, c.id);
    EXPECT_EQ(static_cast<const FileId&>(linkId), c.id);
    EXPECT_EQ(type, c.type);
  }

  EXPECT_EQ(Names(Manager().QueryDir(LinkId(FileId::Root()))), (std::vector<std::string>{"Docs", "README.TXT", "ln"}));
  EXPECT_TRUE(Manager().QueryDir(dir.linkId).empty());
  std::string target;
  ASSERT_TRUE(Manager().TryGetLinkTarget(link.fileId, &target));
  EXPECT_EQ(target, "../target/path");
  target = "kept";
  EXPECT_FALSE(Manager().TryGetLinkTarget(file.fileId, &target));
  EXPECT_EQ(target, "kept");

  FileId parent;
  std::string name;
  ASSERT_TRUE(Manager().TryGetEntryLink(dir.fileId, {}, &parent, &name));
  EXPECT_EQ(parent, FileId::Root());
  EXPECT_EQ(name, "Docs");
  EXPECT_FALSE(Manager().TryGetEntryLink(FileId(999, 1), {}, &parent, &name));
  EXPECT_TRUE(Manager().HasAccessToParent(file.fileId));
  EXPECT_EQ(Manager().GetParentId(file.fileId), FileId::Root());
  EXPECT_EQ(Manager().GetParentId(FileId::Root()), FileId::Root());
  EXPECT_EQ(WrappedMessageOf<InvalidKeyException>([&] { Manager().GetParentId(FileId(999, 1)); }), "Invalid key.");
  // The key the entry was made with is the one the key chain derives.
  EXPECT_EQ(Manager().GetAccessData(file.linkId).fwdKey, file.key);
}

TEST_F(V3FileSystemManagerTest, RefusedAndUnknownTypesWriteNothing) {
  EXPECT_EQ(WrappedMessageOf<KelsumVersionException>(
                [&] { Manager().Create(Entry(FsEntry::Type::DataStream, "stream")); }),
            "DataStream type is not available in kelsum version <= 7");
  for (const uint8_t type : {0, 5, 200}) {
    SCOPED_TRACE(static_cast<int>(type));
    const EntryKey entry = Manager().Create(Entry(static_cast<FsEntry::Type>(type), "odd"));
    EXPECT_TRUE(entry.key.empty());
    EXPECT_TRUE(entry.fileId.IsNil());
    EXPECT_EQ(entry.type, FsEntry::Type::None);
  }
  EXPECT_EQ(WrappedMessageOf<KelsumVersionException>(
                [&] { Manager().CreateFromTemplate(FileMetadataTemplate{}, FileId::Root()); }),
            "This method should only be used with the latest kelsum version.");
  EXPECT_EQ(client_.PathRecords(), 0u);
  // An id that already has a backward record (a record another client wrote
  // under this node's next id) is refused, and the batch with its forward
  // record is dropped.
  const EntryKey first = Manager().Create(Entry(FsEntry::Type::File, "first"));
  const FileId next(first.fileId.GetCounter() + 1, first.fileId.GetNodeId());
  auto batch = client_.Store().CreateWriteBatch();
  batch->Put(PathKvHelper::MakeIdKeyTuple(next),
             PathKvHelper::MakeBwdValue({FileId::Root(), "iv", "sealed", "", {}}));
  client_.Store().Commit(batch);
  const Thrown thrown = ThrownBy<InvalidStateException>([&] { Manager().Create(Entry(FsEntry::Type::File, "again")); });
  EXPECT_EQ(thrown.message, "Duplicating id: ");
  EXPECT_EQ(thrown.extras, std::vector<std::string>{next.ToString()});
  EXPECT_FALSE(Manager().TryGetEntryInfoByName(LinkId(FileId::Root()), "again", nullptr, nullptr, nullptr, nullptr,
                                               nullptr));
  EXPECT_EQ(client_.PathRecords(), 3u);
}

TEST_F(V3FileSystemManagerTest, SharesAreListedInTheBackwardRecordOnceEach) {
  const EntryKey dir = Manager().Create(Entry(FsEntry::Type::Dir, "Shared"));
  std::vector<boost::uuids::uuid> shares = {Share(9)};
  EXPECT_FALSE(Manager().GetSharedTo(FileId::Root(), &shares));
  EXPECT_EQ(shares.size(), 1u);
  Manager().ShareGranted(FileId::Root(), Share(1));
  Manager().ShareRevoked(FileId::Root(), Share(1), false);

  EXPECT_FALSE(Manager().GetSharedTo(dir.fileId, &shares));
  EXPECT_TRUE(shares.empty());
  Manager().ShareGranted(dir.fileId, Share(1));
  Manager().ShareGranted(dir.fileId, Share(2));
  Manager().ShareGranted(dir.fileId, Share(1));
  ASSERT_TRUE(Manager().GetSharedTo(dir.fileId, &shares));
  EXPECT_EQ(shares, (std::vector<boost::uuids::uuid>{Share(1), Share(2)}));
  Manager().ShareRevoked(dir.fileId, Share(7), false);
  Manager().ShareRevoked(FileId(999, 1), Share(1), false);
  Manager().ShareRevoked(dir.fileId, Share(1), true);
  ASSERT_TRUE(Manager().GetSharedTo(dir.fileId, &shares));
  EXPECT_EQ(shares, (std::vector<boost::uuids::uuid>{Share(2)}));
  // The rewritten forward record still finds the directory by name and type.
  FsEntry::Type type = FsEntry::Type::None;
  ASSERT_TRUE(Manager().TryGetEntryInfoByName(LinkId(FileId::Root()), "shared", nullptr, nullptr, nullptr, &type,
                                              nullptr));
  EXPECT_EQ(type, FsEntry::Type::Dir);
  EXPECT_EQ(client_.PathRecords(), 2u);
  EXPECT_EQ(WrappedMessageOf<InvalidKeyException>([&] { Manager().ShareGranted(FileId(999, 1), Share(1)); }),
            "Invalid key.");
  EXPECT_EQ(WrappedMessageOf<InvalidKeyException>([&] { Manager().GetSharedTo(FileId(999, 1), &shares); }),
            "Invalid key.");
}

TEST_F(V3FileSystemManagerTest, RenamesReplaceAndDeleteKeepOnlyLiveRecords) {
  const EntryKey link = Manager().Create(Entry(FsEntry::Type::Link, "old-link", "/somewhere"));
  const EntryKey victim = Manager().Create(Entry(FsEntry::Type::File, "victim"));
  Manager().ShareGranted(link.fileId, Share(3));

  FileSystemManagerBase::MoveEntryParams move;
  move.sourceParent = LinkId(FileId::Root());
  move.targetParent = LinkId(FileId::Root());
  move.entry = link.fileId;
  move.entryType = FsEntry::Type::Link;
  move.replacedEntry = victim.fileId;
  move.replacedType = FsEntry::Type::File;
  move.sourceName = "/old-link";
  move.targetName = "/victim";
  Manager().MoveEntry(move);

  FileId id;
  ASSERT_TRUE(Manager().TryGetEntryInfoByName(LinkId(FileId::Root()), "VICTIM", nullptr, nullptr, &id, nullptr,
                                              nullptr));
  EXPECT_EQ(id, link.fileId);
  EXPECT_FALSE(Manager().TryGetEntryInfoByName(LinkId(FileId::Root()), "old-link", nullptr, nullptr, nullptr,
                                               nullptr, nullptr));
  std::string target;
  ASSERT_TRUE(Manager().TryGetLinkTarget(link.fileId, &target));
  EXPECT_EQ(target, "/somewhere");
  std::vector<boost::uuids::uuid> shares;
  EXPECT_TRUE(Manager().GetSharedTo(link.fileId, &shares));
  EXPECT_EQ(shares, std::vector<boost::uuids::uuid>{Share(3)});
  EXPECT_FALSE(client_.Exists(PathKvHelper::MakeIdKeyTuple(victim.fileId)));
  EXPECT_EQ(client_.PathRecords(), 3u);

  Manager().DeleteEntry(link.fileId, FsEntry::Type::Link);
  EXPECT_EQ(client_.PathRecords(), 0u);
  EXPECT_EQ(WrappedMessageOf<InvalidKeyException>([&] { Manager().DeleteEntry(link.fileId, FsEntry::Type::Link); }),
            "Invalid key.");
}

TEST_F(V3FileSystemManagerTest, NamesAndLinkTargetsNeverReachTheFileInPlainText) {
  Manager().Create(Entry(FsEntry::Type::File, "PlainNameOfAFile"));
  Manager().Create(Entry(FsEntry::Type::Dir, "PlainNameOfADirectory"));
  Manager().Create(Entry(FsEntry::Type::Link, "PlainNameOfALink", "PlainLinkTargetText"));
  const std::string bytes = client_.DataFileBytes();
  ASSERT_FALSE(bytes.empty());
  for (const std::string plain : {"PlainNameOf", "plainnameof", "PlainLinkTargetText"}) {
    EXPECT_EQ(bytes.find(plain), std::string::npos) << plain;
  }
}

TEST(V3FileSystemManagerFactory, TheFormatIsChosenByKelsumVersion) {
  V3Client client;
  MetadataTest::MetadataTestKelsum newest;
  struct StoreProcedures final : MetaStoreBase {
    explicit StoreProcedures(MetaStore& store) : store(store) {}
    MetaStoreProcResult InvokeProc(const ProcParams& params) override { return store.InvokeProc(params); }
    MetaStore& store;
  } procedures(newest.Store().Store());

  enum class Made { V3, Refused, Newest };
  auto made = [&](uint16_t version) {
    FileSystemManagerParams params;
    params.keyStore = &client.Store();
    params.procedureStore = &procedures;
    params.nodeId = 7;
    params.cryptoContext = &newest.Context();
    params.nodeHelper = &newest.Store().Helper();
    try {
      const auto manager = CreateFileSystemManager(KelsumVersion(version), std::move(params));
      if (dynamic_cast<V3::FileSystemManager*>(manager.get()) != nullptr) return Made::V3;
      return dynamic_cast<FileSystemManager*>(manager.get()) != nullptr ? Made::Newest : Made::Refused;
    } catch (const KelsumVersionException&) {
      return Made::Refused;
    }
  };
  const Made expected[13] = {Made::V3,      Made::V3,      Made::V3,      Made::V3,     Made::Refused,
                             Made::Refused, Made::Refused, Made::Refused, Made::Refused, Made::Refused,
                             Made::Refused, Made::Newest,  Made::Newest};
  // Version 0 is the kelsum context's: a V3 kelsum is linked.
  const KelsumContext before = GetKelsumContext();
  GetKelsumContext() = KelsumContext(KelsumVersion::V3);
  for (uint16_t version = 0; version <= 12; ++version) {
    SCOPED_TRACE(version);
    EXPECT_EQ(made(version), expected[version]);
  }
  GetKelsumContext() = KelsumContext(KelsumVersion::V11);
  EXPECT_EQ(made(0), Made::Newest);
  GetKelsumContext() = before;
}
