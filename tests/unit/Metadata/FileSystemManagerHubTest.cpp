// Two clients of one kelsum, each with its own metadata-store actor on its own
// LMDB file, sharing through the hub for tests over TLS on 127.0.0.1, each
// with a file-system manager that reaches its store through the actor: what
// one creates, renames and deletes the other, starting cold, finds from the
// root down by name in any letter case, lists and resolves, its names
// decrypted with the keys of the one share both users hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Actors/ActorCall.h"
#include "Crypto/AESCrypto.h"
#include "KeyStore/Common/AwaitingTupleKeyStore.h"
#include "MetaStore/Interface/MetaStoreCacheControl.h"
#include "MetaStore/Interface/MetaStoreSetup.h"
#include "MetaStore/Interface/MetaStoreStoredProc.h"
#include "Metadata/FileSystemRequestBuilders.h"
#include "Metadata/KvHelpers/FileMetadataKvHelper.h"
#include "Metadata/ParentLinkIndex.h"
#include "Metadata/RawFileSystemManagerCommon.h"
#include "Metadata/V4/RawFileSystemManager.h"
#include "unit/Metadata/FsManagerFixture.h"
#include "ThrownBy.h"
#include "unit/Metadata/HubFsFixture.h"

namespace {

using FsManagerTest::Entry;
using FsManagerTest::Names;

using HubFsTest::kPriority;
using HubFsTest::ObserverActor;
using HubFsTest::ObserverProbe;

/// One client process: its store actor set up as the file-system actor sets
/// it up, and a manager over it.
class Client {
 public:
  Client(ActorRef store, const ShareAccess& share, const std::shared_ptr<const NodeKvHelper>& helper, NodeId node,
         KelsumVersion version = KelsumVersion::V11)
      : hubStore_(std::move(store)), fileMetadata_(FileMetadataKvHelper::Create(version)) {
    if (version == KelsumVersion::V4) {
      raw_ = std::make_unique<V4::RawFileSystemManager>(hubStore_.Store(), *helper);
    } else {
      raw_ = std::make_unique<RawFileSystemManager>(hubStore_.Store(), *helper);
    }
    CallExternal(kPriority, hubStore_.Actor(), &MetaStoreIndexControl::RegisterIndex, MakeParentLinkIndex(*helper));
    for (auto& [name, procedure] : FileSystemStoredProcs::ClientProcedures(helper)) {
      CallExternal(kPriority, hubStore_.Actor(), &MetaStoreProcControl::RegisterProcedure, name, procedure);
    }
    for (auto& builder : FileSystemRequestBuilders::GetAll(helper, FileSystemRequestLimits{})) {
      CallExternal(kPriority, hubStore_.Actor(), &MetaStoreCacheControl::RegisterRequestBuilder, builder);
    }
    context_ = std::make_unique<FsCryptoContext>(ShareAccessList{share}, std::make_unique<AESCrypto>(),
                                                 FsCryptoContext::kDefaultCapacity, version);
    context_->SetRawFileSystemManager(raw_.get());
    attributes_ = std::make_unique<FileAttributeKvHelperWrapper>(*context_, streams_, version);
    FileSystemManagerParams params;
    params.keyStore = &hubStore_.Store();
    params.procedureStore = &hubStore_.Store();
    params.nodeId = node;
    params.cryptoContext = context_.get();
    params.nodeHelper = helper.get();
    params.attributes = attributes_.get();
    DirReaderCommon::Members reader;
    reader.snapshotId = kNoSnapshotId;
    reader.nodeIndex = node;
    reader.crypto = context_.get();
    reader.fileMetadata = fileMetadata_.get();
    reader.attributes = attributes_.get();
    reader.raw = raw_.get();
    reader.nodeHelper = helper.get();
    reader.metaStore = hubStore_.Actor();
    params.dirReader = CreateDirReader(reader);
    made_ = CreateFileSystemManager(version, std::move(params));
    manager_ = dynamic_cast<FileSystemManagerCommon*>(made_.get());
    manager_->Start(nullptr);
  }
  ~Client() { manager_->Stop(); }

  FileSystemManagerCommon& Manager() { return *manager_; }
  /// The size and times of a file, as the file store records them.
  void SetFileMetadata(const FileId& file, uint64_t size) {
    auto batch = hubStore_.Store().CreateWriteBatch();
    batch->Put(fileMetadata_->MakeMetadataKey(file),
               fileMetadata_->MakeFileMetadataValue(FileMetadata{size, 10, 20, TieringData{}}));
    hubStore_.Store().Commit(batch);
  }
  /// From now on the observer hears of the remote updates of the keys the
  /// manager's filter lets through, in the ranges the client caches.
  void Observe(const ActorRef& observer) { hubStore_.Observe(manager_->GetNotificationFilter(), observer); }
  /// Pushes the client's changes to the hub and takes the hub's.
  void Synchronize() { hubStore_.Synchronize(); }
  /// Offline, the store answers from what it holds and pushes nothing.
  void SetOffline(bool offline) {
    CallExternal(kPriority, hubStore_.Actor(), &MetaStoreCacheControl::SetOfflineMode, offline);
  }

 private:
  HubFsTest::HubStore hubStore_;
  std::unique_ptr<RawFileSystemManagerBase> raw_;
  std::unique_ptr<FileMetadataKvHelperBase> fileMetadata_;
  std::unique_ptr<FsCryptoContext> context_;
  NullDataStreamReader streams_;
  std::unique_ptr<FileAttributeKvHelperWrapper> attributes_;
  std::unique_ptr<FileSystemManagerBase> made_;
  FileSystemManagerCommon* manager_ = nullptr;
};

// A name asked in a directory in a letter case of its own, and what is
// stored under it.
struct NameStep {
  FileId directory;
  std::string asked;
  std::string stored;
  const EntryKey& entry;
};

// Each name is found in its directory, as the file-system actor resolves a
// path name by name; with `oneIdPerEntry` the entry's link and file are one
// id as well.
void ExpectFoundByName(FileSystemManagerCommon& seen, const std::vector<NameStep>& steps, bool oneIdPerEntry) {
  for (const NameStep& step : steps) {
    SCOPED_TRACE(step.asked);
    std::string stored;
    LinkId found;
    FileId id;
    FsEntry::Type type = FsEntry::Type::None;
    ASSERT_TRUE(seen.TryGetEntryInfoByName(step.directory, step.asked, &stored, &found, &id, &type, nullptr));
    EXPECT_EQ(stored, step.stored);
    EXPECT_EQ(found, step.entry.linkId);
    EXPECT_EQ(id, step.entry.fileId);
    if (oneIdPerEntry) {
      EXPECT_EQ(FileId(found), id) << "one id per entry";
    }
    EXPECT_EQ(type, step.entry.type);
  }
}

// The names of the directory's raw records, sorted.
std::vector<std::string> ListedNames(FileSystemManagerCommon& seen, const FileId& directory) {
  std::vector<std::string> listed;
  for (const auto& [entry, key] : seen.ListDir(directory).entries) {
    listed.push_back(entry.name);
  }
  std::sort(listed.begin(), listed.end());
  return listed;
}

class FileSystemManagerHubTest : public ::testing::Test {
 protected:
  std::unique_ptr<Client> AddClient(NodeId node) {
    return std::make_unique<Client>(hub_.AddStore(node), hub_.Share(), helper_, node);
  }

  KvHelpersTest::KeyStackScope wide_;
  KvHelpersTest::KelsumScope kelsum_{KelsumVersion::V11};
  std::shared_ptr<const NodeKvHelper> helper_ = NodeKvHelper::Create(KelsumVersion::V11);
  HubFsTest::TwoClientHub hub_{true};
};

TEST_F(FileSystemManagerHubTest, WhatOneClientMakesAnotherResolvesFromTheRootListsAndFindsCold) {
  const std::unique_ptr<Client> writer = AddClient(1);
  FileSystemManagerCommon& made = writer->Manager();
  const EntryKey dir = made.Create(Entry(FsEntry::Type::Dir, FileId::Root(), "Projects"));
  const EntryKey plan = made.Create(Entry(FsEntry::Type::File, dir.linkId, "Plan.txt"));
  const EntryKey sub = made.Create(Entry(FsEntry::Type::Dir, dir.linkId, "Drafts"));
  const EntryKey draft = made.Create(Entry(FsEntry::Type::File, sub.linkId, "draft-1.md"));
  const EntryKey old = made.Create(Entry(FsEntry::Type::File, dir.linkId, "obsolete.bin"));
  made.MoveEntry({dir.linkId, dir.linkId, plan.fileId, FsEntry::Type::File, FileId(), FsEntry::Type::None,
                  "Plan.txt", "Plan-2027.txt"});
  made.DeleteEntry(old.linkId, FsEntry::Type::File);
  writer->SetFileMetadata(plan.fileId, 2027);
  writer->SetFileMetadata(sub.fileId, 0);
  writer->Synchronize();

  // A cold client walks the path down from the root, name by name, in any
  // letter case, as the file-system actor resolves a path.
  const std::unique_ptr<Client> reader = AddClient(2);
  FileSystemManagerCommon& seen = reader->Manager();
  ExpectFoundByName(seen,
                    {{FileId::Root(), "PROJECTS", "Projects", dir},
                     {dir.linkId, "drafts", "Drafts", sub},
                     {sub.linkId, "Draft-1.MD", "draft-1.md", draft},
                     {dir.linkId, "plan-2027.TXT", "Plan-2027.txt", plan}},
                    false);
  EXPECT_EQ(Names(seen.QueryDir(dir.linkId)), (std::vector<std::string>{"Drafts", "Plan-2027.txt"}));
  EXPECT_EQ(Names(seen.QueryDir(sub.linkId)), std::vector<std::string>{"draft-1.md"});
  std::string stored;
  LinkId link;
  FileId id;
  FsEntry::Type type = FsEntry::Type::None;
  EXPECT_FALSE(seen.TryGetEntryInfoByName(dir.linkId, "Plan.txt", &stored, &link, &id, &type, nullptr));
  EXPECT_FALSE(seen.TryGetEntryInfoByName(dir.linkId, "obsolete.bin", &stored, &link, &id, &type, nullptr));
  // Page by page through "ReadDir", and in one go through the raw records.
  std::vector<std::string> paged;
  MutableBuffer cursor;
  size_t pages = 0;
  do {
    ReadDirResult page = seen.ReadDir(dir.linkId, cursor, 1);
    for (const FsEntry& entry : page.entries) {
      paged.push_back(entry.name + "=" + std::to_string(entry.size));
    }
    cursor = MutableBuffer(page.continuation.GetRange());
    ASSERT_LT(++pages, 5u);
  } while (cursor.Size() != 0);
  std::sort(paged.begin(), paged.end());
  EXPECT_EQ(paged, (std::vector<std::string>{"Drafts=0", "Plan-2027.txt=2027"}));
  EXPECT_EQ(ListedNames(seen, dir.linkId), (std::vector<std::string>{"Drafts", "Plan-2027.txt"}));

  FileId parent;
  std::string name;
  ASSERT_TRUE(seen.TryGetEntryLink(draft.linkId, FsEntryHints{}, &parent, &name));
  EXPECT_EQ(parent, FileId(sub.linkId));
  EXPECT_EQ(name, "draft-1.md");

  // The reader's own entry in the writer's directory reaches the writer,
  // and a name the writer holds is refused to the reader.
  const EntryKey reply = seen.Create(Entry(FsEntry::Type::File, dir.linkId, "Reply.txt"));
  EXPECT_EQ(ThrownBy<FileExistsException>([&] {
              seen.Create(Entry(FsEntry::Type::File, dir.linkId, "PLAN-2027.txt"));
            }).message,
            "There is a file already present.");
  reader->Synchronize();
  writer->Synchronize();
  EXPECT_EQ(Names(made.QueryDir(dir.linkId)), (std::vector<std::string>{"Drafts", "Plan-2027.txt", "Reply.txt"}));
  EXPECT_EQ(reply.fileId.GetNodeId(), NodeId{2});
}

// What another client or an older version stored past this client's rules
// (a name longer than any this client makes, a link whose record is longer
// than one fixed-size element holds, a name of bytes that are no UTF-8) is
// listed, found by name, read and deleted here: the file system's delete
// finds an entry by its name first.
TEST_F(FileSystemManagerHubTest, EntriesAnotherClientStoredPastTheNameRulesAreFoundReadAndDeleted) {
  const std::unique_ptr<Client> writer = AddClient(1);
  FileSystemManagerCommon& made = writer->Manager();
  const EntryKey dir = made.Create(Entry(FsEntry::Type::Dir, FileId::Root(), "foreign"));
  const std::string longName(70000, 'n');
  const std::string notUtf8 = "\xff-root.txt";
  const std::string target = "/" + std::string(69999, 't');
  CreateEntryParams link = Entry(FsEntry::Type::Link, dir.linkId, "far");
  link.linkTarget = target;
  const EntryKey longDir = made.Create(Entry(FsEntry::Type::Dir, dir.linkId, longName));
  const EntryKey farLink = made.Create(link);
  const EntryKey bytes = made.Create(Entry(FsEntry::Type::File, dir.linkId, notUtf8));
  writer->Synchronize();

  const std::unique_ptr<Client> reader = AddClient(2);
  FileSystemManagerCommon& seen = reader->Manager();
  std::vector<std::string> expected{longName, notUtf8, "far"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ListedNames(seen, dir.linkId), expected);
  ExpectFoundByName(seen,
                    {{dir.linkId, longName, longName, longDir},
                     {dir.linkId, "FAR", "far", farLink},
                     {dir.linkId, notUtf8, notUtf8, bytes}},
                    false);
  std::string read;
  ASSERT_TRUE(seen.TryGetLinkTarget(FileId(farLink.linkId), &read));
  EXPECT_EQ(read, target);
  seen.DeleteEntry(longDir.linkId, FsEntry::Type::Dir);
  seen.DeleteEntry(farLink.linkId, FsEntry::Type::Link);
  seen.DeleteEntry(bytes.linkId, FsEntry::Type::File);
  EXPECT_EQ(ListedNames(seen, dir.linkId), std::vector<std::string>{});
  reader->Synchronize();
  writer->Synchronize();
  EXPECT_EQ(ListedNames(made, dir.linkId), std::vector<std::string>{});
}

TEST_F(FileSystemManagerHubTest, ATreeDeletedByAClientThatHoldsNoneOrPartOfItIsGoneFromTheHub) {
  // One client makes each tree, of 2,000 files, and a file beside them.
  // Another deletes the tree holding none of its files (it deletes it
  // offline, having only found the tree by its name) or only the first
  // few (it listed the tree before the rest came).
  const size_t files = 2000;
  const size_t listedFirst = 20;
  const std::unique_ptr<Client> maker = AddClient(1);
  const std::unique_ptr<Client> deleter = AddClient(2);
  FileSystemManagerCommon& made = maker->Manager();
  FileSystemManagerCommon& deleting = deleter->Manager();
  const EntryKey beside = made.Create(Entry(FsEntry::Type::File, FileId::Root(), "beside.txt"));
  struct Case {
    const char* name;
    bool offline;
  };
  for (const Case& test :
       {Case{"never listed, deleted offline", true}, Case{"listed before the rest came", false}}) {
    SCOPED_TRACE(test.name);
    const EntryKey tree = made.Create(Entry(FsEntry::Type::Dir, FileId::Root(), "Tree"));
    const size_t first = test.offline ? 0 : listedFirst;
    for (size_t i = 0; i < first; ++i) {
      made.Create(Entry(FsEntry::Type::File, tree.linkId, "file-" + std::to_string(i)));
    }
    maker->Synchronize();
    deleter->Synchronize();
    std::string stored;
    LinkId link;
    FileId id;
    FsEntry::Type type = FsEntry::Type::None;
    ASSERT_TRUE(deleting.TryGetEntryInfoByName(FileId::Root(), "Tree", &stored, &link, &id, &type, nullptr));
    FileId parent;
    ASSERT_TRUE(deleting.TryGetEntryLink(tree.linkId, FsEntryHints{}, &parent, nullptr));
    if (!test.offline) {
      ASSERT_EQ(deleting.QueryDir(tree.linkId).size(), listedFirst);
    }
    for (size_t i = first; i < files; ++i) {
      made.Create(Entry(FsEntry::Type::File, tree.linkId, "file-" + std::to_string(i)));
    }
    maker->Synchronize();
    const MutableBufferPair children = helper_->MakeChildrenRange(tree.linkId);
    const TupleRange childRange(children.first.GetRange(), children.second.GetRange());
    ASSERT_EQ(hub_.HubLiveKeys(childRange).size(), files);

    deleter->SetOffline(test.offline);
    deleting.DeleteEntry(tree.linkId, FsEntry::Type::Dir);
    deleter->SetOffline(false);
    deleter->Synchronize();

    // The hub holds none of the tree's entries, and a client that starts
    // afterwards finds nothing of it; what lay beside it stays.
    EXPECT_EQ(hub_.HubLiveKeys(childRange).size(), 0u);
    const std::unique_ptr<Client> late = AddClient(test.offline ? 3 : 4);
    EXPECT_EQ(Names(late->Manager().QueryDir(FileId::Root())), std::vector<std::string>{"beside.txt"});
    EXPECT_TRUE(late->Manager().QueryDir(tree.linkId).empty());
    EXPECT_TRUE(ListedNames(late->Manager(), tree.linkId).empty());
    // The maker hears of it too: its copy of the tree goes.
    maker->Synchronize();
    EXPECT_EQ(Names(made.QueryDir(FileId::Root())), std::vector<std::string>{"beside.txt"});
    EXPECT_TRUE(made.QueryDir(tree.linkId).empty());
  }
  EXPECT_EQ(beside.fileId.GetNodeId(), NodeId{1});
}

TEST_F(FileSystemManagerHubTest, CreatingEntriesInADirectoryTheClientMadeAsksTheHubNothing) {
  const std::unique_ptr<Client> client = AddClient(1);
  FileSystemManagerCommon& made = client->Manager();
  const EntryKey dir = made.Create(Entry(FsEntry::Type::Dir, FileId::Root(), "Fresh"));
  const uint64_t before = hub_.RequestCount();
  // New ids have no records anywhere else: nothing of a new entry is
  // fetched before its commit, whatever its kind.
  std::vector<EntryKey> entries;
  for (int i = 0; i < 20; ++i) {
    entries.push_back(made.Create(
        Entry(i % 2 == 0 ? FsEntry::Type::File : FsEntry::Type::Dir, dir.linkId, "entry " + std::to_string(i))));
  }
  EXPECT_EQ(hub_.RequestCount(), before);
  ASSERT_EQ(Names(made.QueryDir(dir.linkId)).size(), entries.size());

  // And they reach another client whole.
  client->Synchronize();
  const std::unique_ptr<Client> other = AddClient(2);
  EXPECT_EQ(Names(other->Manager().QueryDir(dir.linkId)).size(), entries.size());
}

TEST_F(FileSystemManagerHubTest, ChangesAnotherClientMakesInAListedDirectoryBecomeNotifications) {
  const std::unique_ptr<Client> writer = AddClient(1);
  FileSystemManagerCommon& made = writer->Manager();
  const EntryKey dir = made.Create(Entry(FsEntry::Type::Dir, FileId::Root(), "Inbox"));
  const EntryKey a = made.Create(Entry(FsEntry::Type::File, dir.linkId, "a.txt"));
  const EntryKey b = made.Create(Entry(FsEntry::Type::File, dir.linkId, "b.txt"));
  writer->Synchronize();

  const std::unique_ptr<Client> reader = AddClient(2);
  FileSystemManagerCommon& seen = reader->Manager();
  std::string stored;
  LinkId link;
  FileId id;
  FsEntry::Type type = FsEntry::Type::None;
  ASSERT_TRUE(seen.TryGetEntryInfoByName(FileId::Root(), "inbox", &stored, &link, &id, &type, nullptr));
  ASSERT_EQ(Names(seen.QueryDir(dir.linkId)), (std::vector<std::string>{"a.txt", "b.txt"}));
  const ActorRef observer = hub_.MakeActor("Observer", [] { return new ObserverActor(); });
  reader->Observe(observer);

  made.MoveEntry({dir.linkId, dir.linkId, a.fileId, FsEntry::Type::File, FileId(), FsEntry::Type::None, "a.txt",
                  "a-final.txt"});
  made.DeleteEntry(b.linkId, FsEntry::Type::File);
  const EntryKey c = made.Create(Entry(FsEntry::Type::File, dir.linkId, "c.txt"));
  writer->Synchronize();
  reader->Synchronize();
  // The store told the observer before it answered the synchronisation, so
  // the observer's next turn has heard everything.
  std::vector<std::string> told;
  InFlightDeletions inFlight;
  for (MetaStoreObserver::MetaStoreTransaction& updates : CallExternal(kPriority, observer, &ObserverProbe::Take)) {
    seen.CollectInFlightDeletions(updates, &inFlight);
    for (const std::unique_ptr<FsNotification>& notification : seen.GetNotifications(updates, &inFlight)) {
      if (const auto* moved = dynamic_cast<const PathMovedNotification*>(notification.get())) {
        EXPECT_EQ(moved->GetFileId(), a.fileId);
        EXPECT_EQ(moved->newParent, FileId(dir.linkId));
        EXPECT_EQ(moved->oldParent, FileId(dir.linkId));
        told.push_back("moved " + moved->name);
      } else if (const auto* removed = dynamic_cast<const PathDelNotification*>(notification.get())) {
        EXPECT_EQ(removed->GetFileId(), b.fileId);
        EXPECT_EQ(removed->parent, FileId(dir.linkId));
        told.push_back("deleted " + removed->name);
      } else if (const auto* changed = dynamic_cast<const PathChangedNotification*>(notification.get())) {
        EXPECT_EQ(changed->GetFileId(), c.fileId);
        told.push_back("changed");
      }
    }
  }
  std::sort(told.begin(), told.end());
  EXPECT_EQ(told, (std::vector<std::string>{"changed", "deleted b.txt", "moved a.txt"}));
  EXPECT_EQ(Names(seen.QueryDir(dir.linkId)), (std::vector<std::string>{"a-final.txt", "c.txt"}));
  hub_.StopActor(observer);
}

/// Two clients of a kelsum of an older format, sharing through the hub.
class OlderFormatHubTest : public ::testing::TestWithParam<KelsumVersion> {
 protected:
  std::unique_ptr<Client> AddClient(NodeId node) {
    return std::make_unique<Client>(hub_.AddStore(node), hub_.Share(), helper_, node, GetParam());
  }

  KvHelpersTest::KeyStackScope keyStack_;
  KvHelpersTest::KelsumScope kelsum_{GetParam()};
  std::shared_ptr<const NodeKvHelper> helper_ = NodeKvHelper::Create(GetParam());
  HubFsTest::TwoClientHub hub_{true};
};

TEST_P(OlderFormatHubTest, WhatOneClientMakesAnotherListsReadsAndChanges) {
  const std::unique_ptr<Client> writer = AddClient(1);
  FileSystemManagerCommon& made = writer->Manager();
  const EntryKey dir = made.Create(Entry(FsEntry::Type::Dir, FileId::Root(), "Projects"));
  const EntryKey plan = made.Create(Entry(FsEntry::Type::File, dir.linkId, "Plan.txt"));
  const EntryKey sub = made.Create(Entry(FsEntry::Type::Dir, dir.linkId, "Drafts"));
  const EntryKey draft = made.Create(Entry(FsEntry::Type::File, sub.linkId, "draft-1.md"));
  CreateEntryParams linkParams = Entry(FsEntry::Type::Link, sub.linkId, "current");
  linkParams.linkTarget = "draft-1.md";
  const EntryKey link = made.Create(linkParams);
  const EntryKey old = made.Create(Entry(FsEntry::Type::File, dir.linkId, "obsolete.bin"));
  made.MoveEntry({dir.linkId, dir.linkId, plan.fileId, FsEntry::Type::File, FileId(), FsEntry::Type::None,
                  "Plan.txt", "Plan-2027.txt"});
  made.DeleteEntry(old.linkId, FsEntry::Type::File);
  writer->Synchronize();

  const std::unique_ptr<Client> reader = AddClient(2);
  FileSystemManagerCommon& seen = reader->Manager();
  ExpectFoundByName(seen,
                    {{FileId::Root(), "PROJECTS", "Projects", dir},
                     {dir.linkId, "drafts", "Drafts", sub},
                     {sub.linkId, "Draft-1.MD", "draft-1.md", draft},
                     {dir.linkId, "plan-2027.TXT", "Plan-2027.txt", plan}},
                    true);
  EXPECT_EQ(Names(seen.QueryDir(dir.linkId)), (std::vector<std::string>{"Drafts", "Plan-2027.txt"}));
  EXPECT_EQ(Names(seen.QueryDir(sub.linkId)), (std::vector<std::string>{"current", "draft-1.md"}));
  EXPECT_EQ(ListedNames(seen, dir.linkId), (std::vector<std::string>{"Drafts", "Plan-2027.txt"}));
  std::string target;
  ASSERT_TRUE(seen.TryGetLinkTarget(link.fileId, &target));
  EXPECT_EQ(target, "draft-1.md");
  EXPECT_FALSE(seen.TryGetLinkTarget(old.fileId, &target));

  // The reader adds to the writer's tree and renames what it made; a name
  // the writer holds is refused to it. The writer sees it all.
  const EntryKey reply = seen.Create(Entry(FsEntry::Type::File, sub.linkId, "Reply.txt"));
  const EntryKey notes = seen.Create(Entry(FsEntry::Type::Dir, dir.linkId, "Notes"));
  seen.MoveEntry({sub.linkId, notes.linkId, reply.fileId, FsEntry::Type::File, FileId(), FsEntry::Type::None,
                  "Reply.txt", "Reply-2.txt"});
  EXPECT_EQ(ThrownBy<FileExistsException>([&] {
              seen.Create(Entry(FsEntry::Type::File, dir.linkId, "PLAN-2027.txt"));
            }).message,
            "There is a file already present.");
  reader->Synchronize();
  writer->Synchronize();
  EXPECT_EQ(Names(made.QueryDir(dir.linkId)), (std::vector<std::string>{"Drafts", "Notes", "Plan-2027.txt"}));
  EXPECT_EQ(Names(made.QueryDir(notes.linkId)), std::vector<std::string>{"Reply-2.txt"});
  EXPECT_EQ(made.GetParentId(reply.fileId), FileId(notes.linkId));
  EXPECT_EQ(reply.fileId.GetNodeId(), NodeId{2});
  FileId parent;
  std::string name;
  ASSERT_TRUE(made.TryGetEntryLink(reply.fileId, FsEntryHints{}, &parent, &name));
  EXPECT_EQ(name, "Reply-2.txt");
  std::string stored;
  LinkId found;
  FileId id;
  FsEntry::Type type = FsEntry::Type::None;
  ASSERT_TRUE(made.TryGetEntryInfoByName(notes.linkId, "REPLY-2.TXT", &stored, &found, &id, &type, nullptr));
  EXPECT_EQ(id, reply.fileId);
}

TEST_P(OlderFormatHubTest, AClientMovesAndRenamesAnEntryAnotherClientMade) {
  const std::unique_ptr<Client> writer = AddClient(1);
  FileSystemManagerCommon& made = writer->Manager();
  const EntryKey dir = made.Create(Entry(FsEntry::Type::Dir, FileId::Root(), "Projects"));
  const EntryKey sub = made.Create(Entry(FsEntry::Type::Dir, dir.linkId, "Drafts"));
  const EntryKey plan = made.Create(Entry(FsEntry::Type::File, dir.linkId, "Plan.txt"));
  const EntryKey draft = made.Create(Entry(FsEntry::Type::File, sub.linkId, "draft-1.md"));
  writer->Synchronize();

  const std::unique_ptr<Client> reader = AddClient(2);
  FileSystemManagerCommon& seen = reader->Manager();
  // The reader resolves the path from the root down, as the file-system
  // actor does before it changes anything.
  ASSERT_TRUE(seen.TryGetEntryInfoByName(FileId::Root(), "Projects", nullptr, nullptr, nullptr, nullptr, nullptr));
  ASSERT_TRUE(seen.TryGetEntryInfoByName(dir.linkId, "Drafts", nullptr, nullptr, nullptr, nullptr, nullptr));
  ASSERT_EQ(Names(seen.QueryDir(dir.linkId)), (std::vector<std::string>{"Drafts", "Plan.txt"}));
  ASSERT_EQ(Names(seen.QueryDir(sub.linkId)), std::vector<std::string>{"draft-1.md"});
  // A rename in place and a move into another directory of the writer's entries.
  seen.MoveEntry({dir.linkId, dir.linkId, plan.fileId, FsEntry::Type::File, FileId(), FsEntry::Type::None,
                  "Plan.txt", "Plan-final.txt"});
  seen.MoveEntry({sub.linkId, dir.linkId, draft.fileId, FsEntry::Type::File, FileId(), FsEntry::Type::None,
                  "draft-1.md", "draft-1.md"});
  reader->Synchronize();
  writer->Synchronize();
  for (Client* client : {writer.get(), reader.get()}) {
    SCOPED_TRACE(client == writer.get() ? "writer" : "reader");
    FileSystemManagerCommon& manager = client->Manager();
    EXPECT_EQ(Names(manager.QueryDir(dir.linkId)),
              (std::vector<std::string>{"Drafts", "Plan-final.txt", "draft-1.md"}));
    EXPECT_TRUE(manager.QueryDir(sub.linkId).empty());
    EXPECT_EQ(manager.GetParentId(draft.fileId), FileId(dir.linkId));
    FileId parent;
    std::string name;
    ASSERT_TRUE(manager.TryGetEntryLink(plan.fileId, FsEntryHints{}, &parent, &name));
    EXPECT_EQ(name, "Plan-final.txt");
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, OlderFormatHubTest, ::testing::Values(KelsumVersion::V4, KelsumVersion::V10),
                         [](const ::testing::TestParamInfo<KelsumVersion>& info) {
                           return "V" + info.param.ToString();
                         });

}  // namespace
