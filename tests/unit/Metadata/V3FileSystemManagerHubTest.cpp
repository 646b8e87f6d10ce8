// Two clients of one kelsum of format 3, each with its own metadata-store
// actor on its own LMDB file, sharing through the hub for tests over TLS on
// 127.0.0.1, each with the file-system manager of that format reaching its
// store through the actor: what one creates, renames, links and deletes the
// other lists, finds in any letter case and reads, its names opened with the
// keys of the one share both users hold; what the second changes reaches the
// first.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Crypto/AESCrypto.h"
#include "KeyStore/Common/AwaitingTupleKeyStore.h"
#include "Actors/ActorCall.h"
#include "Actors/CallableActor.h"
#include "Metadata/V3/FileSystemConflicts.h"
#include "Metadata/V3/PathKvHelperWrapper.h"
#include "Metadata/DirReaderCommon.h"
#include "Metadata/FsCryptoContext.h"
#include "Metadata/V3/FileSystemManager.h"
#include "Metadata/V3/RawFileSystemManager.h"
#include "unit/Metadata/HubFsFixture.h"
#include "unit/MetadataKvHelpers/KvTestSupport.h"

namespace {

using HubFsTest::kPriority;
using HubFsTest::ObserverActor;
using HubFsTest::ObserverProbe;

CreateEntryParams Entry(FsEntry::Type type, const FileId& parent, const std::string& name,
                        std::optional<std::string> target = {}) {
  CreateEntryParams params;
  params.type = type;
  params.parent = parent;
  params.name = name;
  params.linkTarget = std::move(target);
  return params;
}

std::vector<std::string> Names(const QueryDirResult& entries) {
  std::vector<std::string> names;
  for (const QueryDirEntry& entry : entries) {
    names.push_back(entry.name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

/// The file-system actor's part in conflicts: the strategy of this format
/// over a crypto context of its own, served on its own turn.
class ConflictsStandIn final : public CallableActor<ResolutionStrategy> {
 public:
  ConflictsStandIn(const ActorRef& store, const ShareAccess& share)
      : store_(store, kPriority),
        raw_(store_),
        context_(ShareAccessList{share}, std::make_unique<AESCrypto>(), FsCryptoContext::kDefaultCapacity,
                 KelsumVersion::V3),
        paths_(context_),
        strategy_(paths_) {
    context_.SetRawFileSystemManager(&raw_);
  }
  std::vector<TransactionUpdates> ResolveConflict(const TransactionConflictsProvider& conflicts) const override {
    return strategy_.ResolveConflict(conflicts);
  }
  KeyFilter GetKeyFilter() override { return strategy_.GetKeyFilter(); }

 private:
  AwaitingTupleKeyStore store_;
  V3::RawFileSystemManager raw_;
  FsCryptoContext context_;
  V3::PathKvHelperWrapper paths_;
  V3::FileSystemConflicts strategy_;
};

class Client {
 public:
  Client(ActorRef store, const ShareAccess& share, NodeId node)
      : hubStore_(std::move(store)), raw_(hubStore_.Store()) {
    context_ = std::make_unique<FsCryptoContext>(ShareAccessList{share}, std::make_unique<AESCrypto>(),
                                                 FsCryptoContext::kDefaultCapacity, KelsumVersion::V3);
    context_->SetRawFileSystemManager(&raw_);
    FileSystemManagerParams params;
    params.keyStore = &hubStore_.Store();
    params.nodeId = node;
    params.cryptoContext = context_.get();
    // The reader the file-system actor hands every format's manager: below
    // format 4 its one-go listing reads the path records through the raw
    // manager, with no node helper.
    DirReaderCommon::Members reader;
    reader.crypto = context_.get();
    reader.raw = &raw_;
    params.dirReader = CreateDirReader(reader);
    manager_ = CreateFileSystemManager(KelsumVersion::V3, std::move(params));
    manager_->Start(nullptr);
  }
  ~Client() { manager_->Stop(); }

  FileSystemManagerBase& Manager() { return *manager_; }
  void Synchronize() { hubStore_.Synchronize(); }
  /// From now on the observer hears of the remote updates of the keys the
  /// manager's filter lets through, in the ranges the client caches.
  void Observe(const ActorRef& observer) { hubStore_.Observe(manager_->GetNotificationFilter(), observer); }

 private:
  HubFsTest::HubStore hubStore_;
  V3::RawFileSystemManager raw_;
  std::unique_ptr<FsCryptoContext> context_;
  std::unique_ptr<FileSystemManagerBase> manager_;
};

class V3FileSystemManagerHubTest : public ::testing::Test {
 protected:
  std::unique_ptr<Client> AddClient(NodeId node) {
    return std::make_unique<Client>(hub_.AddStore(node), hub_.Share(), node);
  }
  /// A client whose store settles conflicts through the strategy, as the
  /// file-system actor registers it.
  std::unique_ptr<Client> AddResolvingClient(NodeId node) {
    const ActorRef store = hub_.AddStore(node);
    const ShareAccess share = hub_.Share();
    const ActorRef conflicts = hub_.MakeActor("Conflicts" + std::to_string(node),
                                              [store, share] { return new ConflictsStandIn(store, share); });
    HubFsTest::RegisterStrategy(store, conflicts);
    return std::make_unique<Client>(store, hub_.Share(), node);
  }

  KvHelpersTest::KeyStackScope wide_;
  KvHelpersTest::KelsumScope kelsum_{KelsumVersion::V3};
  HubFsTest::TwoClientHub hub_{false};
};

}  // namespace

TEST_F(V3FileSystemManagerHubTest, WhatOneClientMakesAnotherListsReadsAndChanges) {
  const std::unique_ptr<Client> writer = AddClient(1);
  FileSystemManagerBase& made = writer->Manager();
  const EntryKey dir = made.Create(Entry(FsEntry::Type::Dir, FileId::Root(), "Projects"));
  const EntryKey plan = made.Create(Entry(FsEntry::Type::File, dir.fileId, "Plan.txt"));
  const EntryKey link = made.Create(Entry(FsEntry::Type::Link, dir.fileId, "latest", "Plan-2027.txt"));
  const EntryKey old = made.Create(Entry(FsEntry::Type::File, dir.fileId, "obsolete.bin"));
  made.MoveEntry({dir.linkId, dir.linkId, plan.fileId, FsEntry::Type::File, FileId(), FsEntry::Type::None,
                  "Plan.txt", "Plan-2027.txt"});
  made.DeleteEntry(old.fileId, FsEntry::Type::File);
  writer->Synchronize();

  const std::unique_ptr<Client> reader = AddClient(2);
  FileSystemManagerBase& seen = reader->Manager();
  std::string stored;
  LinkId linkId;
  FileId id;
  FsEntry::Type type = FsEntry::Type::None;
  ASSERT_TRUE(seen.TryGetEntryInfoByName(LinkId(FileId::Root()), "PROJECTS", &stored, &linkId, &id, &type, nullptr));
  EXPECT_EQ(stored, "Projects");
  EXPECT_EQ(id, dir.fileId);
  EXPECT_EQ(type, FsEntry::Type::Dir);
  ASSERT_TRUE(seen.TryGetEntryInfoByName(dir.linkId, "plan-2027.TXT", &stored, &linkId, &id, &type, nullptr));
  EXPECT_EQ(stored, "Plan-2027.txt");
  EXPECT_EQ(id, plan.fileId);
  EXPECT_FALSE(seen.TryGetEntryInfoByName(dir.linkId, "Plan.txt", nullptr, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(Names(seen.QueryDir(dir.linkId)), (std::vector<std::string>{"Plan-2027.txt", "latest"}));
  std::string target;
  ASSERT_TRUE(seen.TryGetLinkTarget(link.fileId, &target));
  EXPECT_EQ(target, "Plan-2027.txt");
  FileId parent;
  std::string name;
  ASSERT_TRUE(seen.TryGetEntryLink(plan.fileId, FsEntryHints{}, &parent, &name));
  EXPECT_EQ(parent, dir.fileId);
  EXPECT_EQ(name, "Plan-2027.txt");
  EXPECT_EQ(seen.GetAccessData(plan.linkId).fwdKey, plan.key);

  // The reader's changes reach the writer: a new entry, a share, a rename.
  const EntryKey reply = seen.Create(Entry(FsEntry::Type::File, dir.fileId, "Reply.txt"));
  boost::uuids::uuid share{};
  share.data[0] = 5;
  seen.ShareGranted(dir.fileId, share);
  seen.MoveEntry({dir.linkId, dir.linkId, link.fileId, FsEntry::Type::Link, FileId(), FsEntry::Type::None, "latest",
                  "Current"});
  reader->Synchronize();
  writer->Synchronize();
  EXPECT_EQ(Names(made.QueryDir(dir.linkId)), (std::vector<std::string>{"Current", "Plan-2027.txt", "Reply.txt"}));
  EXPECT_EQ(reply.fileId.GetNodeId(), NodeId{2});
  std::vector<boost::uuids::uuid> shares;
  ASSERT_TRUE(made.GetSharedTo(dir.fileId, &shares));
  EXPECT_EQ(shares, std::vector<boost::uuids::uuid>{share});
  ASSERT_TRUE(made.TryGetLinkTarget(link.fileId, &target));
  EXPECT_EQ(target, "Plan-2027.txt");
}

TEST_F(V3FileSystemManagerHubTest, ChangesOfAnotherClientBecomeNotifications) {
  const std::unique_ptr<Client> writer = AddClient(1);
  FileSystemManagerBase& made = writer->Manager();
  const EntryKey dir = made.Create(Entry(FsEntry::Type::Dir, FileId::Root(), "Inbox"));
  const EntryKey a = made.Create(Entry(FsEntry::Type::File, dir.fileId, "a.txt"));
  const EntryKey b = made.Create(Entry(FsEntry::Type::File, dir.fileId, "b.txt"));
  writer->Synchronize();

  const std::unique_ptr<Client> reader = AddClient(2);
  FileSystemManagerBase& seen = reader->Manager();
  ASSERT_EQ(Names(seen.QueryDir(dir.linkId)), (std::vector<std::string>{"a.txt", "b.txt"}));
  // The reader has resolved both entries, as the file-system actor does
  // before it shows them.
  for (const EntryKey* entry : {&a, &b}) {
    FileId parent;
    ASSERT_TRUE(seen.TryGetEntryLink(entry->fileId, FsEntryHints{}, &parent, nullptr));
  }
  const ActorRef observer = hub_.MakeActor("Observer", [] { return new ObserverActor(); });
  reader->Observe(observer);

  made.MoveEntry({dir.linkId, LinkId(FileId::Root()), a.fileId, FsEntry::Type::File, FileId(), FsEntry::Type::None,
                  "a.txt", "a-final.txt"});
  made.DeleteEntry(b.fileId, FsEntry::Type::File);
  const EntryKey c = made.Create(Entry(FsEntry::Type::File, dir.fileId, "c.txt"));
  writer->Synchronize();
  reader->Synchronize();
  // The store told the observer before it answered the synchronisation, so
  // the observer's next turn has heard everything.
  std::vector<std::string> told;
  for (MetaStoreObserver::MetaStoreTransaction& updates : CallExternal(kPriority, observer, &ObserverProbe::Take)) {
    for (const std::unique_ptr<FsNotification>& notification : seen.GetNotifications(updates, nullptr)) {
      if (const auto* moved = dynamic_cast<const PathMovedNotification*>(notification.get())) {
        EXPECT_EQ(moved->GetFileId(), a.fileId);
        EXPECT_EQ(moved->newParent, FileId::Root());
        EXPECT_EQ(moved->oldParent, dir.fileId);
        EXPECT_EQ(moved->entryType, FsEntry::Type::File);
        told.push_back("moved " + moved->name);
      } else if (const auto* removed = dynamic_cast<const PathDelNotification*>(notification.get())) {
        EXPECT_EQ(removed->GetFileId(), b.fileId);
        EXPECT_EQ(removed->parent, dir.fileId);
        told.push_back("deleted " + removed->name);
      } else if (const auto* gone = dynamic_cast<const FileIdDeletedNotification*>(notification.get())) {
        EXPECT_EQ(gone->GetFileId(), b.fileId);
        told.push_back("id gone");
      } else if (const auto* changed = dynamic_cast<const PathChangedNotification*>(notification.get())) {
        EXPECT_EQ(changed->GetFileId(), c.fileId);
        told.push_back("changed");
      }
    }
  }
  std::sort(told.begin(), told.end());
  EXPECT_EQ(told, (std::vector<std::string>{"changed", "deleted b.txt", "id gone", "moved a.txt"}));
  EXPECT_EQ(Names(seen.QueryDir(dir.linkId)), std::vector<std::string>{"c.txt"});
  hub_.StopActor(observer);
}

TEST_F(V3FileSystemManagerHubTest, ANameTakenByTwoClientsAtOnceKeepsBothEntries) {
  const std::unique_ptr<Client> first = AddResolvingClient(1);
  const std::unique_ptr<Client> second = AddResolvingClient(2);
  // Both have read the root before they write in it, as a lookup does.
  EXPECT_TRUE(first->Manager().QueryDir(LinkId(FileId::Root())).empty());
  EXPECT_TRUE(second->Manager().QueryDir(LinkId(FileId::Root())).empty());
  const EntryKey theirs = first->Manager().Create(Entry(FsEntry::Type::File, FileId::Root(), "a.txt"));
  const EntryKey ours = second->Manager().Create(Entry(FsEntry::Type::File, FileId::Root(), "A.TXT"));
  first->Synchronize();
  second->Synchronize();
  first->Synchronize();
  for (Client* client : {first.get(), second.get()}) {
    SCOPED_TRACE(client == first.get() ? "first" : "second");
    const QueryDirResult listed = client->Manager().QueryDir(LinkId(FileId::Root()));
    EXPECT_EQ(Names(listed), (std::vector<std::string>{"A.TXT_conflicted", "a.txt"}));
    for (const QueryDirEntry& entry : listed) {
      EXPECT_EQ(entry.fileId, entry.name == "a.txt" ? theirs.fileId : ours.fileId);
    }
    FileId parent;
    std::string name;
    ASSERT_TRUE(client->Manager().TryGetEntryLink(ours.fileId, FsEntryHints{}, &parent, &name));
    EXPECT_EQ(name, "A.TXT_conflicted");
  }
}

// What pinning reads of a directory: every child in one answer with the key
// its data is sealed under, here on the client that did not make them.
TEST_F(V3FileSystemManagerHubTest, ADirectoryListsWholeWithEachChildsKeyForPinning) {
  const std::unique_ptr<Client> writer = AddClient(1);
  FileSystemManagerBase& made = writer->Manager();
  const EntryKey dir = made.Create(Entry(FsEntry::Type::Dir, FileId::Root(), "Pinned"));
  const EntryKey file = made.Create(Entry(FsEntry::Type::File, dir.fileId, "Report.pdf"));
  const EntryKey sub = made.Create(Entry(FsEntry::Type::Dir, dir.fileId, "drafts"));
  const EntryKey link = made.Create(Entry(FsEntry::Type::Link, dir.fileId, "latest", "Report.pdf"));
  const EntryKey empty = made.Create(Entry(FsEntry::Type::Dir, FileId::Root(), "Empty"));
  writer->Synchronize();

  const std::unique_ptr<Client> reader = AddClient(2);
  const ListDirResult listing = reader->Manager().ListDir(dir.fileId);
  EXPECT_EQ(listing.storeFlag, 0);
  struct Seen {
    FsEntry::Type type;
    FileId id;
    SecureString key;
  };
  std::map<std::string, Seen> seen;
  for (const auto& [entry, key] : listing.entries) {
    EXPECT_EQ(LinkId(entry.fileId), entry.linkId) << entry.name;
    seen[entry.name] = Seen{entry.type, entry.fileId, key};
  }
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& [name, expected] :
       std::map<std::string, const EntryKey*>{{"Report.pdf", &file}, {"drafts", &sub}, {"latest", &link}}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(seen.count(name), 1u);
    EXPECT_EQ(seen[name].type, expected->type);
    EXPECT_EQ(seen[name].id, expected->fileId);
    ASSERT_FALSE(seen[name].key.empty());
    EXPECT_EQ(seen[name].key, expected->key);
  }
  EXPECT_TRUE(reader->Manager().ListDir(empty.fileId).entries.empty());
  EXPECT_TRUE(reader->Manager().ListDir(file.fileId).entries.empty()) << "a file has no children";
}
