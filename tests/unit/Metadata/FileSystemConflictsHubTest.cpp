// Two clients change one directory at the same time and meet through the hub
// for tests over TLS on 127.0.0.1: each client is the metadata-store actor
// the factory makes over its own LMDB file, set up as the file-system actor
// sets it up (parent-link index, procedures, fetch requests), with a stand-in
// of the file-system actor that serves the directory-entry conflict strategy
// and the cycle guard over a crypto context of its own, registered on the
// store as the file-system actor registers them. The records are sealed for real under one root share.
// After the synchronisations both clients and the hub list the same tree,
// settled by the move rules, with no entry lost, none listed twice, and no
// loop of directories.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/CallableActor.h"
#include "Common/Tuple/TupleComparator.h"
#include "Common/Utils/Settings.h"
#include "Crypto/AESCrypto.h"
#include "HubClient.h"
#include "KeyStore/Common/AwaitingTupleKeyStore.h"
#include "KeyStore/Common/KeyRangeQuery.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "LogCapture.h"
#include "MetaStore/Common/StageRecords.h"
#include "MetaStore/Interface/MetaStoreCacheControl.h"
#include "MetaStore/Interface/MetaStoreObserver.h"
#include "MetaStore/Interface/MetaStoreSetup.h"
#include "MetaStore/Interface/MetaStoreStoredProc.h"
#include "MetaStore/Interface/MetaStoreSyncControl.h"
#include "MetaStore/Interface/SyncStore.h"
#include "MetaStore/MetaStoreBuilder/ClientMetaStoreActorFactory.h"
#include "MetaStore/MetaStoreService/MetaStoreProxy.h"
#include "Metadata/FileSystemConflicts.h"
#include "Metadata/FileSystemRequestBuilders.h"
#include "Metadata/FileSystemStoredProcs.h"
#include "Metadata/FsCryptoContext.h"
#include "Metadata/MoveCycleGuard.h"
#include "Metadata/ParentLinkIndex.h"
#include "Metadata/RawFileSystemManagerCommon.h"
#include "MetadataTestSupport.h"
#include "HubStoreClient.h"
#include "TempDir.h"
#include "unit/Metadata/ConflictHub.h"
#include "unit/Metadata/ConflictTestSupport.h"
#include "TestDeadline.h"

namespace {

using ConflictTest::EntryRecords;
using Listing = std::map<std::string, uint64_t>;

using ConflictTest::LinkOf;

constexpr char kKelsum[] = "00112233-4455-6677-8899-aabbccddeeff";
constexpr NodeId kA = 1;
constexpr NodeId kB = 2;

FileId Id(uint64_t counter) { return FileId(counter, 9); }

// The directory the clients work in, and one inside it; a directory keys
// its children under its LinkId.
constexpr uint64_t kDirId = 100;
constexpr uint64_t kSubId = 6;
const FileId kDir = LinkOf(Id(kDirId));
const FileId kSub = LinkOf(Id(kSubId));

/// What the test asks of the stand-in.
class GuardProbe {
 public:
  virtual ~GuardProbe() = default;
  /// Ready once every remote update told so far has been handled.
  virtual std::shared_future<void> WhenIdle() = 0;
};

/// The file-system actor's part here, as it builds its components: a crypto
/// context over the user's share whose chain reads the store through an
/// awaiting view, the conflict strategy it serves on its own turn, and the
/// cycle guard it hands the store's remote updates of directory entries to.
class FileSystemActorStandIn final : public CallableActor<ResolutionStrategy, MetaStoreObserver, GuardProbe> {
 public:
  FileSystemActorStandIn(const ActorRef& store, const ShareAccess& share, const NodeKvHelper& helper)
      : store_(store, 0),
        context_(ShareAccessList{share}, std::make_unique<AESCrypto>(), FsCryptoContext::kDefaultCapacity,
                 KelsumVersion::V11),
        raw_(store_, helper),
        strategy_(context_, helper, store_),
        guard_(strategy_, store_) {
    context_.SetRawFileSystemManager(&raw_);
  }

  std::vector<TransactionUpdates> ResolveConflict(const TransactionConflictsProvider& conflicts) const override {
    return strategy_.ResolveConflict(conflicts);
  }
  KeyFilter GetKeyFilter() override { return strategy_.GetKeyFilter(); }

  void OnRemoteUpdates(MetaStoreTransaction transaction) override {
    ++handling_;
    try {
      guard_.OnRemoteTransaction(transaction);
    } catch (...) {
      ADD_FAILURE() << "the cycle guard failed";
    }
    if (--handling_ == 0) {
      ReleaseWaiters();
    }
  }
  std::shared_future<void> WhenIdle() override {
    waiters_.emplace_back();
    std::shared_future<void> idle = waiters_.back().get_future().share();
    if (handling_ == 0) {
      ReleaseWaiters();
    }
    return idle;
  }

 private:
  void ReleaseWaiters() {
    for (std::promise<void>& waiter : waiters_) {
      waiter.set_value();
    }
    waiters_.clear();
  }

  AwaitingTupleKeyStore store_;
  FsCryptoContext context_;
  RawFileSystemManager raw_;
  FileSystemConflicts strategy_;
  MoveCycleGuard guard_;
  int handling_ = 0;
  std::vector<std::promise<void>> waiters_;
};

class FileSystemConflictsHubTest : public ::testing::Test {
 protected:
  FileSystemConflictsHubTest() {
    hub_ = std::make_unique<ConflictTest::InProcessHub>(dir_.Path() / "hub", kKelsum);
    hubClient_ = std::make_unique<TestHub::HubClient>(hub_->CaPem(), kKelsum, hub_->Port());
    service_ = hubClient_->Service("KeyStoreService");
  }
  ~FileSystemConflictsHubTest() override {
    for (auto it = actors_.rbegin(); it != actors_.rend(); ++it) {
      hubClient_->System().StopActor(*it, test_support::kDeadline);
    }
  }

  ActorRef AddClient(NodeId node) {
    ActorSystem& system = hubClient_->System();
    ActorRef store = StoreActorsTest::StartHubClientStore(
        system, service_, node, dir_.Path() / ("client" + std::to_string(node)), ActorRef(),
        [](KeyStoreCorruptionError, const std::string& text) { ADD_FAILURE() << "corruption reported: " << text; });
    actors_.push_back(store);
    // Set up as the file-system actor sets up its store: the parent links as
    // the store's index, the procedures, and the fetch requests that name
    // them, through which the cache fetches what the index covers.
    CallExternal(0, store, &MetaStoreIndexControl::RegisterIndex, MakeParentLinkIndex(*helper_));
    for (auto& [name, procedure] : FileSystemStoredProcs::ClientProcedures(helper_)) {
      CallExternal(0, store, &MetaStoreProcControl::RegisterProcedure, name, procedure);
    }
    for (auto& builder : FileSystemRequestBuilders::GetAll(helper_, FileSystemRequestLimits{})) {
      CallExternal(0, store, &MetaStoreCacheControl::RegisterRequestBuilder, builder);
    }
    const ShareAccess share = kelsum_.RootShare();
    const NodeKvHelper* helper = helper_.get();
    ActorRef fileSystem =
        system.CreateActorOf(system.GetDispatcher(), "FileSystem" + std::to_string(node),
                             [store, share, helper] { return new FileSystemActorStandIn(store, share, *helper); });
    actors_.push_back(fileSystem);
    fileSystems_[store] = fileSystem;
    const ConflictResolvable::KeyFilter filter = CallExternal(0, fileSystem, &ResolutionStrategy::GetKeyFilter);
    CallExternal(0, store, &ConflictResolvable::RegisterResolutionStrategy, filter, fileSystem);
    CallExternal(0, store, &MetaStoreObservable::RegisterObserver, MetaStoreObservable::KeyFilter(filter),
                 fileSystem, MetaStoreObservable::Scope::CachedKeys);
    CallExternal(0, store, &SynchronizerControl::ResumeSync);
    return store;
  }

  const NodeKvHelper& Helper() { return kelsum_.Store().Helper(); }

  /// Each client reads the directories before it writes in them, as a
  /// lookup does; what a client has read it keeps in step with the hub.
  void ReadOnBoth(const ActorRef& a, const ActorRef& b, const std::vector<FileId>& directories) {
    for (const ActorRef& client : {a, b}) {
      for (const FileId& directory : directories) {
        List(client, directory);
      }
    }
  }

  KeyValueUpdate Record(const FileId& parent, const std::string& name, uint64_t id,
                        FsEntry::Type type = FsEntry::Type::File) {
    return reader_.Entry(parent, name, Id(id), type, false, "");
  }

  /// A directory's record, kept in the test's kelsum too, whose context the
  /// test reads the clients' records with.
  KeyValueUpdate Directory(const FileId& parent, const std::string& name, uint64_t id) {
    KeyValueUpdate record = Record(parent, name, id, FsEntry::Type::Dir);
    auto batch = kelsum_.Store().Store().CreateWriteBatch();
    batch->Put(record.key, record.value);
    kelsum_.Store().Store().Commit(batch);
    return record;
  }

  /// One local transaction of puts and deletes, each a whole record.
  static void Write(const ActorRef& client, const std::vector<KeyValueUpdate>& puts,
                    const std::vector<KeyValueUpdate>& deletes = {}) {
    auto batch = CallExternal(0, client, &TupleKeyStore::CreateWriteBatch);
    for (const KeyValueUpdate& update : deletes) {
      batch->Delete(update.key);
    }
    for (const KeyValueUpdate& update : puts) {
      batch->Put(update.key, update.value);
    }
    CallExternal(0, client, &TupleKeyStore::Commit, batch);
  }
  void Create(const ActorRef& client, const FileId& parent, const std::string& name, uint64_t id) {
    Write(client, {Record(parent, name, id)});
  }
  void Move(const ActorRef& client, const FileId& from, const std::string& name, const FileId& to,
            const std::string& newName, uint64_t id, FsEntry::Type type = FsEntry::Type::File) {
    Write(client, {Record(to, newName, id, type)}, {Record(from, name, id, type)});
  }
  void Remove(const ActorRef& client, const FileId& parent, const std::string& name, uint64_t id) {
    Write(client, {}, {Record(parent, name, id)});
  }

  /// The directory as a client lists it; fails on a name listed twice.
  Listing List(const ActorRef& client, const FileId& directory) {
    const MutableBufferPair range = Helper().MakeChildrenRange(directory);
    auto found =
        CallExternal(0, client, &TupleKeyStore::GetIterator,
                     KeyRangeQuery(TupleRange(range.first.GetRange(), range.second.GetRange()), kNoSnapshotId));
    Listing listing;
    for (; found->IsValid(); found->MoveNext()) {
      const ConflictEntry entry = reader_.Strategy().ParseEntryKeyValue(found->GetKey(), found->GetValue());
      // A renamed entry keeps the link its children are keyed under.
      EXPECT_EQ(entry.link.GetCounter(), entry.entry.GetCounter() + ConflictTest::kLinkOffset) << entry.name;
      EXPECT_TRUE(listing.emplace(entry.name, entry.entry.GetCounter()).second) << entry.name;
    }
    return listing;
  }

  /// The directory as the hub holds it, fetched through a proxy of the
  /// test's own.
  Listing HubList(const FileId& directory) {
    ActorSystem& system = hubClient_->System();
    if (!hubReader_) {
      ActorRef service = service_;
      hubReader_ = system.CreateActorOf(system.GetDispatcher(), "HubReader",
                                        [service] { return CreateMetaStoreProxy(service, nullptr, nullptr); });
      actors_.push_back(hubReader_);
    }
    FetchResult fetched =
        CallExternal(0, hubReader_, &SyncStore::FetchData,
                     FetchQuery(BoxedRange::WholeIndex(BoxedIndex::App), kNoSnapshotId, UINT64_MAX, UINT64_MAX));
    Listing listing;
    StageIterator* found = fetched.GetIterator();
    for (; found != nullptr && found->IsValid(); found->MoveNext()) {
      // A deletion record: its state byte is set.
      if (found->GetValue().IsDeleted() || found->GetValue().GetFourthElementByte().value_or(0) != 0) {
        continue;
      }
      const Tuple key(found->GetKey().Unbox());
      if (!FileSystemConflictsBase::IsEntryKey(key)) {
        continue;
      }
      const Tuple value(found->GetValue().Unbox());
      if (reader_.Strategy().GetEntryIds(key, value).parent != directory) {
        continue;
      }
      const ConflictEntry entry = reader_.Strategy().ParseEntryKeyValue(key, value);
      // A renamed entry keeps the link its children are keyed under.
      EXPECT_EQ(entry.link.GetCounter(), entry.entry.GetCounter() + ConflictTest::kLinkOffset) << entry.name;
      EXPECT_TRUE(listing.emplace(entry.name, entry.entry.GetCounter()).second) << entry.name;
    }
    return listing;
  }

  /// One synchronisation cycle, and the handling of the remote updates it
  /// applied.
  void Synchronize(const ActorRef& client) {
    CallExternal(0, client, &SynchronizerControl::Synchronize);
    const std::shared_future<void> idle = CallExternal(0, fileSystems_.at(client), &GuardProbe::WhenIdle);
    ASSERT_EQ(idle.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  }

  TempDir dir_;
  std::unique_ptr<ConflictTest::InProcessHub> hub_;
  std::unique_ptr<TestHub::HubClient> hubClient_;
  ActorRef service_;
  ActorRef hubReader_;
  std::vector<ActorRef> actors_;
  std::map<ActorRef, ActorRef> fileSystems_;
  std::shared_ptr<const NodeKvHelper> helper_ = NodeKvHelper::Create(KelsumVersion::V11);
  // The kelsum's keys; the test makes and reads records with its context.
  MetadataTest::MetadataTestKelsum kelsum_;
  EntryRecords reader_{kelsum_, kelsum_.Context(), kelsum_.Store().Store()};
};

TEST_F(FileSystemConflictsHubTest, ConcurrentCreatesRenamesMovesAndDeletesInOneDirectoryEndInOneTree) {
  const ActorRef a = AddClient(kA);
  const ActorRef b = AddClient(kB);
  ReadOnBoth(a, b, {FileId::Root(), kDir, kSub});
  const KeyValueUpdate dir = Directory(FileId::Root(), "dir", kDirId);
  const KeyValueUpdate sub = Directory(kDir, "q", kSubId);
  Write(a, {dir, sub});
  Write(a, {Record(kDir, "a", 1), Record(kDir, "b", 2), Record(kDir, "c", 3), Record(kDir, "d", 4),
            Record(kDir, "e", 5), Record(kDir, "x_conflicted", 7)});
  Synchronize(a);
  Synchronize(b);
  const Listing base{{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}, {"e", 5}, {"q", kSubId}, {"x_conflicted", 7}};
  // Each client reads the directories, as lookups do; what a client has
  // read it keeps in step with the hub.
  for (const ActorRef& client : {a, b}) {
    ASSERT_EQ(List(client, FileId::Root()), (Listing{{"dir", kDirId}}));
    ASSERT_EQ(List(client, kDir), base);
    ASSERT_EQ(List(client, kSub), Listing{});
  }

  // Neither client sees the other's changes until both have made theirs.
  Create(a, kDir, "n", 10);
  Move(a, kDir, "a", kDir, "a2", 1);
  Move(a, kDir, "b", kSub, "b", 2);
  Remove(a, kDir, "c", 3);
  Move(a, kDir, "e", kDir, "x", 5);

  Create(b, kDir, "n", 20);
  Move(b, kDir, "a", kDir, "a3", 1);
  Remove(b, kDir, "b", 2);
  Move(b, kDir, "c", kDir, "c2", 3);
  Move(b, kDir, "d", kDir, "x", 4);

  LogCapture log("Conflicts.FileSystem");
  Synchronize(a);
  Synchronize(b);
  Synchronize(a);
  Synchronize(b);

  // B resolved each of its transactions against A's.
  EXPECT_EQ(log.Count("Resolved conflicting names by creating _conflicted entry"), 2) << log.Joined();
  EXPECT_EQ(log.Count("Resolved move conflict (to different targets) by getting their updates and deleting ours"), 1)
      << log.Joined();
  EXPECT_EQ(log.Count("Resolved move-delete conflict by deleting (winning side is "), 2) << log.Joined();

  // A reached the hub first: its name "n" and its target "x" stand, B's
  // entries under them are suffixed (past the suffixed name that exists);
  // of one entry renamed twice A's name stands; a delete wins over a move of
  // the same entry.
  const Listing expected{{"a2", 1}, {"n", 10},           {"n_conflicted", 20}, {"q", 6},
                         {"x", 5},  {"x_conflicted", 7}, {"x_conflicted2", 4}};
  EXPECT_EQ(List(a, kDir), expected);
  EXPECT_EQ(List(b, kDir), expected);
  EXPECT_EQ(HubList(kDir), expected);
  EXPECT_EQ(List(a, kSub), Listing{});
  EXPECT_EQ(List(b, kSub), Listing{});
  EXPECT_EQ(HubList(kSub), Listing{});
}

TEST_F(FileSystemConflictsHubTest, TwoDirectoriesMovedIntoEachOtherAtOnceMakeNoLoop) {
  const ActorRef a = AddClient(kA);
  const ActorRef b = AddClient(kB);
  const LinkId left = LinkOf(Id(30));
  const LinkId right = LinkOf(Id(31));
  ReadOnBoth(a, b, {FileId::Root(), kDir, left, right, LinkOf(Id(32))});
  const KeyValueUpdate dir = Directory(FileId::Root(), "dir", kDirId);
  Write(a, {dir});
  Write(a, {Directory(kDir, "left", 30), Directory(kDir, "right", 31), Directory(kDir, "other", 32)});
  Synchronize(a);
  Synchronize(b);
  const Listing base{{"left", 30}, {"other", 32}, {"right", 31}};
  for (const ActorRef& client : {a, b}) {
    ASSERT_EQ(List(client, FileId::Root()), (Listing{{"dir", kDirId}}));
    ASSERT_EQ(List(client, kDir), base);
  }
  // Each client reads the directories it moves into, as a lookup does; the
  // client keeps what it has read in step with the hub.
  for (const ActorRef& client : {a, b}) {
    ASSERT_EQ(List(client, left), Listing{});
    ASSERT_EQ(List(client, right), Listing{});
  }

  LogCapture log("Conflicts.FileSystem");
  Move(a, kDir, "left", right, "left", 30, FsEntry::Type::Dir);
  Move(b, kDir, "right", left, "right", 31, FsEntry::Type::Dir);
  // A move that makes no loop stands.
  Move(b, kDir, "other", left, "other", 32, FsEntry::Type::Dir);
  // Three rounds: the moves travel, then the take-backs, then what the
  // take-backs left to tell.
  for (int round = 0; round < 3; ++round) {
    Synchronize(a);
    Synchronize(b);
  }

  // Which move was taken back depends on when each client saw the other's;
  // at least one was, and all three hold the same tree, in which every
  // directory is reached from the one they were moved out of.
  EXPECT_GE(log.Count("Took back the move of a directory into its own subtree: "), 1) << log.Joined();
  const auto tree = [&](const std::function<Listing(const FileId&)>& list) {
    Listing paths;
    std::vector<std::pair<std::string, FileId>> pending{{"", kDir}};
    while (!pending.empty()) {
      const auto [path, directory] = pending.back();
      pending.pop_back();
      for (const auto& [name, id] : list(directory)) {
        EXPECT_TRUE(paths.emplace(path + "/" + name, id).second);
        // Bounded: a loop would list its directories again and again.
        if (paths.size() < 10) {
          pending.emplace_back(path + "/" + name, LinkOf(Id(id)));
        }
      }
    }
    return paths;
  };
  const Listing inA = tree([&](const FileId& directory) { return List(a, directory); });
  EXPECT_EQ(tree([&](const FileId& directory) { return List(b, directory); }), inA);
  EXPECT_EQ(tree([&](const FileId& directory) { return HubList(directory); }), inA);
  std::multiset<uint64_t> ids;
  for (const auto& [path, id] : inA) {
    ids.insert(id);
  }
  EXPECT_EQ(ids, (std::multiset<uint64_t>{30, 31, 32})) << ::testing::PrintToString(inA);
}

}  // namespace
