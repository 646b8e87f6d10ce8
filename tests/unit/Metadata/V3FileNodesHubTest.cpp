// Two clients of one kelsum of format 3 sharing through the hub for tests
// over TLS on 127.0.0.1, each with the key stack of the format (its own
// versioned key store on its own LMDB file, the proxy of the hub's key store
// and the synchroniser): the file-system manager of the format makes the
// entries, a stand-in of the file store serves the format's file node
// manager and file node strategy, and one of the log store its layout
// strategy, each registered on the store with the filter the file store and
// the log store use. A file one client makes, sizes and lays out the other
// lists, reads and changes; concurrent changes of one file settle by the
// format's rules (our deletion wins, otherwise their update, the losing
// layout marked). A file's metadata travels as the bare 24-byte block that
// every client of the format writes, both ways.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/CallableActor.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "CallableTestSupport.h"
#include "HubKeyStoreClient.h"
#include "KeyStore/Common/AwaitingTupleKeyStore.h"
#include "TempDir.h"
#include "TestDeadline.h"
#include "TestHub.h"
#include "Crypto/AESCrypto.h"
#include "LogCapture.h"
#include "Metadata/FileLayoutManager.h"
#include "Metadata/FileNodeConflicts.h"
#include "Metadata/FileNodeManager.h"
#include "Metadata/FsCryptoContext.h"
#include "Metadata/KvHelpers/FileMetadataKvHelper.h"
#include "Metadata/KvHelpers/V3/LayoutKvHelper.h"
#include "Metadata/TieringData/Builder/TieringDataBuilder.h"
#include "Metadata/V3/FileLayoutConflicts.h"
#include "Metadata/V3/FileSystemManager.h"
#include "Metadata/V3/RawFileSystemManager.h"
#include "unit/MetadataKvHelpers/KvTestSupport.h"

namespace {

constexpr MessagePriority kPriority = 0;
constexpr char kKelsum[] = "00112233-4455-6677-8899-aabbccddeeff";

/// The hub for tests serving one kelsum of key stack 1, the one share of the
/// root both users hold, and an actor system for the tests' stand-ins.
class KeyStackOneHub {
 public:
  KeyStackOneHub() {
    const AESCrypto cipher;
    share_.rootId = FileId::Root();
    share_.name = std::string("root");
    share_.principals.push_back({{1}, Permissions{1, 2}});
    share_.access.fwdKey = cipher.GenerateKey();
    share_.access.permissions = Permissions{1, 2};
    TestHub::HubOptions options;
    options.stateDirectory = dir_.Path() / "hub";
    options.kelsums = {kKelsum};
    options.keyStackVersion = KeyStackV1;
    hub_ = std::make_unique<TestHub::Hub>(options);
  }
  ~KeyStackOneHub() {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
      actors_.StopActor(*it, test_support::kDeadline);
    }
  }
  KeyStackOneHub(const KeyStackOneHub&) = delete;
  KeyStackOneHub& operator=(const KeyStackOneHub&) = delete;

  const ShareAccess& Share() const { return share_; }
  /// The key stack of node `node`, on a directory of its own.
  std::unique_ptr<TestHub::KeyStoreClient> AddKeyStack(NodeId node) {
    return std::make_unique<TestHub::KeyStoreClient>(*hub_, kKelsum, node,
                                                     dir_.Path() / ("node" + std::to_string(node)));
  }
  template <typename Make>
  ActorRef MakeActor(const std::string& name, Make make) {
    made_.push_back(actors_.CreateActorOf(actors_.GetDispatcher(), name, std::move(make)));
    return made_.back();
  }
  /// The system of the actors made here, for the bounded wait of a call.
  ActorSystem& Actors() { return actors_; }

 private:
  TempDir dir_;
  ShareAccess share_;
  std::unique_ptr<TestHub::Hub> hub_;
  ActorSystem actors_{std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(2)};
  std::vector<ActorRef> made_;
};

void RegisterStrategy(const ActorRef& store, const ActorRef& strategy) {
  const ResolutionStrategy::KeyFilter filter = CallExternal(kPriority, strategy, &ResolutionStrategy::GetKeyFilter);
  CallExternal(kPriority, store, &ConflictResolvable::RegisterResolutionStrategy, filter, strategy);
}

/// The 24 bytes of a format-3 file-metadata value: size, creation time and
/// update time, each little-endian.
std::string Block(uint64_t size, uint64_t creation, uint64_t update) {
  std::string bytes;
  for (const uint64_t number : {size, creation, update}) {
    for (int i = 0; i < 8; ++i) {
      bytes.push_back(static_cast<char>((number >> (8 * i)) & 0xFF));
    }
  }
  return bytes;
}

/// Bytes as a value, not encoded as a tuple.
Tuple Bare(const std::string& bytes) {
  Tuple value;
  value.Reserve(bytes.size());
  std::copy(bytes.begin(), bytes.end(), value.GetBuffer().Data());
  value.SetSize(bytes.size());
  return value;
}

/// The record helpers of the format, which the file store and the log store own.
struct Helpers {
  std::unique_ptr<FileMetadataKvHelperBase> files = FileMetadataKvHelper::Create(KelsumVersion::V3);
  ObjectLayout::V3::LayoutKvHelper layouts;
};

ObjectLayout::Pointer Root(uint8_t seed) {
  ObjectLayout::Pointer pointer;
  pointer.physId.data[0] = seed;
  pointer.physId.data[15] = 0x5A;
  pointer.type = 1;
  pointer.data.offset = 4096u * seed;
  pointer.data.size = 512;
  pointer.ver = Version(seed, 1);
  return pointer;
}

FileMetadataOperation Grow(uint64_t size, uint64_t time) { return FileMetadataOperation(100, time, size, size, {}); }

/// The file store's part: the file node manager and layout manager of the
/// format over the client's store, and the file node strategy served on
/// its own turn.
class FileStoreStandIn final : public CallableActor<ResolutionStrategy, callable_test::Runner> {
 public:
  FileStoreStandIn(const ActorRef& store, NodeId node, const Helpers& helpers)
      : strategy_(CreateFileNodeConflicts(KelsumVersion::V3, helpers.files.get(), &helpers.layouts, nullptr)),
        filter_(helpers.files->GetMetadataNotificationFilter()),
        layout_(CreateFileLayoutManager(store, kPriority, helpers.layouts, KelsumVersion::V3)) {
    FileNodeManager::Params params;
    params.nodeIndex = node;
    params.fileMetadataKvHelper = helpers.files.get();
    params.tieringDataBuilder =
        TieringDataBuilderFactory::Build({nullptr, KelsumVersion::V3, TodayProviderMode::Instrumented});
    nodes_ = CreateFileNodeManager(KelsumVersion::V3, store, this, params);
  }

  std::vector<TransactionUpdates> ResolveConflict(const TransactionConflictsProvider& conflicts) const override {
    return strategy_->ResolveConflict(conflicts);
  }
  KeyFilter GetKeyFilter() override { return filter_; }
  void Run(std::function<void()> work) override { work(); }

  FileNodeManager& Nodes() { return *nodes_; }
  FileLayoutManagerBase& Layout() { return *layout_; }

 private:
  std::unique_ptr<ResolutionStrategy> strategy_;
  KeyFilter filter_;
  std::unique_ptr<FileLayoutManagerBase> layout_;
  std::unique_ptr<FileNodeManager> nodes_;
};

/// The log store's part: the layout strategy of the format.
class LogStoreStandIn final : public CallableActor<ResolutionStrategy> {
 public:
  explicit LogStoreStandIn(const Helpers& helpers)
      : strategy_(&helpers.layouts), filter_(helpers.layouts.GetConflictFilter()) {}
  std::vector<TransactionUpdates> ResolveConflict(const TransactionConflictsProvider& conflicts) const override {
    return strategy_.ResolveConflict(conflicts);
  }
  KeyFilter GetKeyFilter() override { return filter_; }

 private:
  V3::FileLayoutConflicts strategy_;
  KeyFilter filter_;
};

class Client {
 public:
  Client(KeyStackOneHub& hub, NodeId node, const Helpers& helpers)
      : actors_(hub.Actors()),
        keyStack_(hub.AddKeyStack(node)),
        store_(keyStack_->Local(), kPriority),
        raw_(store_) {
    context_ = std::make_unique<FsCryptoContext>(ShareAccessList{hub.Share()}, std::make_unique<AESCrypto>(),
                                                 FsCryptoContext::kDefaultCapacity, KelsumVersion::V3);
    context_->SetRawFileSystemManager(&raw_);
    FileSystemManagerParams params;
    params.keyStore = &store_;
    params.nodeId = node;
    params.cryptoContext = context_.get();
    manager_ = CreateFileSystemManager(KelsumVersion::V3, std::move(params));
    manager_->Start(nullptr);
    const ActorRef store = keyStack_->Local();
    const Helpers* shared = &helpers;
    FileStoreStandIn** standIn = &fileStoreStandIn_;
    fileStore_ = hub.MakeActor("FileStore" + std::to_string(node), [store, node, shared, standIn] {
      auto* created = new FileStoreStandIn(store, node, *shared);
      *standIn = created;
      return created;
    });
    const ActorRef logStore =
        hub.MakeActor("LogStore" + std::to_string(node), [shared] { return new LogStoreStandIn(*shared); });
    RegisterStrategy(store, fileStore_);
    RegisterStrategy(store, logStore);
  }
  ~Client() { manager_->Stop(); }

  FileSystemManagerBase& Manager() { return *manager_; }
  void Synchronize() { keyStack_->Sync(); }
  /// Runs `work` on the file store's turn; bounded (FinishRunnerCall).
  void InFileStore(std::function<void(FileStoreStandIn&)> work, const char* file = __builtin_FILE(),
                   int line = __builtin_LINE()) {
    FileStoreStandIn* standIn = fileStoreStandIn_;
    callable_test::FinishRunnerCall(MakeExternalCall(kPriority, fileStore_, &callable_test::Runner::Run,
                                                     std::function<void()>([standIn, work] { work(*standIn); })),
                                    actors_, fileStore_, file, line);
  }
  /// The file's metadata as the store holds it now; empty without any.
  std::optional<FileMetadata> Metadata(const FileId& id, const char* file = __builtin_FILE(),
                                       int line = __builtin_LINE()) {
    std::optional<FileMetadata> metadata;
    InFileStore(
        [&](FileStoreStandIn& store) {
          store.Nodes().InvalidateCache({id});
          FileMetadata found;
          if (store.Nodes().GetFileMetadata(id, &found)) {
            metadata = found;
          }
        },
        file, line);
    return metadata;
  }
  ObjectLayout::Pointer LayoutRoot(const FileId& id, const char* file = __builtin_FILE(),
                                   int line = __builtin_LINE()) {
    ObjectLayout::Pointer root;
    InFileStore([&](FileStoreStandIn& store) { root = store.Layout().GetLayoutRoot(id, kNoSnapshotId); }, file,
                line);
    return root;
  }
  bool HasRecord(const Tuple& key) {
    return store_.GetIterator(KeyRangeQuery(TupleRange(key.GetRange(), key.GetRange()), kNoSnapshotId))->IsValid();
  }
  /// The value the hub's key store holds for the user key, as its bytes;
  /// empty without one.
  std::optional<std::string> HubValue(const Tuple& key) {
    // The hub answers with the key's value record, (1, (key), commit,
    // creation), and its value.
    VersionVector syncTime;
    auto found = CallExternal(kPriority, keyStack_->Remote(), &V3::KeyStoreUpdater::FetchRanges,
                              std::vector<TupleRange>{TupleRange(key.GetRange(), key.GetRange())},
                              std::ref(syncTime), V3::FetchRangesOptions());
    if (!found->IsValid()) {
      return std::nullopt;
    }
    return std::string(found->GetValue().Data(), found->GetValue().DataSize());
  }
  /// One transaction of whole values written straight into the key store,
  /// as another client of the format writes them.
  void PutValues(const std::vector<std::pair<Tuple, Tuple>>& records) { keyStack_->PutValues(records); }

 private:
  ActorSystem& actors_;
  std::unique_ptr<TestHub::KeyStoreClient> keyStack_;
  BlockingTupleKeyStore store_;
  V3::RawFileSystemManager raw_;
  std::unique_ptr<FsCryptoContext> context_;
  std::unique_ptr<FileSystemManagerBase> manager_;
  ActorRef fileStore_;
  FileStoreStandIn* fileStoreStandIn_ = nullptr;
};

class V3FileNodesHubTest : public ::testing::Test {
 protected:
  std::unique_ptr<Client> AddClient(NodeId node) { return std::make_unique<Client>(hub_, node, helpers_); }

  KvHelpersTest::KeyStackScope wide_;
  KvHelpersTest::KelsumScope kelsum_{KelsumVersion::V3};
  Helpers helpers_;
  KeyStackOneHub hub_;
};

CreateEntryParams File(const std::string& name) {
  CreateEntryParams params;
  params.type = FsEntry::Type::File;
  params.parent = FileId::Root();
  params.name = name;
  return params;
}

}  // namespace

TEST_F(V3FileNodesHubTest, AFileOneClientMakesAnotherListsReadsAndChanges) {
  const std::unique_ptr<Client> writer = AddClient(1);
  const EntryKey report = writer->Manager().Create(File("Report.pdf"));
  writer->InFileStore([&](FileStoreStandIn& store) {
    store.Nodes().Create(report.fileId);
    store.Nodes().UpdateGlobalMetadata(report.fileId, Grow(4096, 200));
    store.Layout().SetLayoutRoot(report.fileId, Root(1));
  });
  writer->Synchronize();

  // A client of the key stack holds the whole kelsum: it fetches first.
  const std::unique_ptr<Client> reader = AddClient(2);
  reader->Synchronize();
  const QueryDirResult listed = reader->Manager().QueryDir(LinkId(FileId::Root()));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, "Report.pdf");
  ASSERT_EQ(listed[0].fileId, report.fileId);
  EXPECT_EQ(reader->Metadata(report.fileId), (FileMetadata{4096, 100, 200, {}}));
  EXPECT_EQ(reader->LayoutRoot(report.fileId), Root(1));

  // The reader's changes reach the writer.
  reader->InFileStore([&](FileStoreStandIn& store) {
    store.Nodes().UpdateGlobalMetadata(report.fileId, Grow(8192, 300));
    store.Layout().SetLayoutRoot(report.fileId, Root(2));
  });
  reader->Synchronize();
  writer->Synchronize();
  EXPECT_EQ(writer->Metadata(report.fileId), (FileMetadata{8192, 100, 300, {}}));
  EXPECT_EQ(writer->LayoutRoot(report.fileId), Root(2));

  reader->InFileStore([&](FileStoreStandIn& store) {
    store.Nodes().Delete(report.fileId);
    store.Layout().DeleteMetadataRecord(report.fileId);
  });
  reader->Manager().DeleteEntry(report.fileId, FsEntry::Type::File);
  reader->Synchronize();
  writer->Synchronize();
  EXPECT_FALSE(writer->Metadata(report.fileId));
  EXPECT_EQ(writer->LayoutRoot(report.fileId), ObjectLayout::Pointer{});
  EXPECT_TRUE(writer->Manager().QueryDir(LinkId(FileId::Root())).empty());
}

TEST_F(V3FileNodesHubTest, ConcurrentChangesOfOneFileSettleByTheFormatsRules) {
  const std::unique_ptr<Client> a = AddClient(1);
  const std::unique_ptr<Client> b = AddClient(2);
  const EntryKey file = a->Manager().Create(File("Shared.bin"));
  a->InFileStore([&](FileStoreStandIn& store) {
    store.Nodes().Create(file.fileId);
    store.Nodes().UpdateGlobalMetadata(file.fileId, Grow(10, 150));
  });
  a->Synchronize();
  b->Synchronize();
  ASSERT_EQ(b->Metadata(file.fileId), (FileMetadata{10, 100, 150, {}}));
  ASSERT_EQ(b->LayoutRoot(file.fileId), ObjectLayout::Pointer{});

  // Neither sees the other's change until both have made theirs.
  a->InFileStore([&](FileStoreStandIn& store) {
    store.Nodes().UpdateGlobalMetadata(file.fileId, Grow(4096, 200));
    store.Layout().SetLayoutRoot(file.fileId, Root(1));
  });
  b->InFileStore([&](FileStoreStandIn& store) {
    store.Nodes().UpdateGlobalMetadata(file.fileId, Grow(8192, 300));
    store.Layout().SetLayoutRoot(file.fileId, Root(2));
  });
  const LogCapture nodeLog("Conflicts.FileNode");
  const LogCapture layoutLog("Conflicts.FileLayout");
  a->Synchronize();
  b->Synchronize();
  a->Synchronize();
  // B met A's changes as theirs: A's size, times and layout win, and B's
  // layout is marked for collection.
  for (Client* client : {a.get(), b.get()}) {
    SCOPED_TRACE(client == a.get() ? "a" : "b");
    EXPECT_EQ(client->Metadata(file.fileId), (FileMetadata{4096, 100, 200, {}}));
    EXPECT_EQ(client->LayoutRoot(file.fileId), Root(1));
    EXPECT_TRUE(client->HasRecord(helpers_.layouts.MakeGcMarkerKey(file.fileId, Root(2))));
    EXPECT_FALSE(client->HasRecord(helpers_.layouts.MakeGcMarkerKey(file.fileId, Root(1))));
  }
  EXPECT_GE(nodeLog.Count("Resolved file metadata conflict by using their side: "), 1) << nodeLog.Joined();
  EXPECT_GE(layoutLog.Count("Resolved root pointer conflict by using their side: "), 1) << layoutLog.Joined();

  // A grows the file while B deletes it: B's deletion, ours when B meets
  // A's update, wins on both.
  a->InFileStore([&](FileStoreStandIn& store) { store.Nodes().UpdateGlobalMetadata(file.fileId, Grow(9000, 400)); });
  b->InFileStore([&](FileStoreStandIn& store) { store.Nodes().Delete(file.fileId); });
  a->Synchronize();
  b->Synchronize();
  a->Synchronize();
  EXPECT_FALSE(a->Metadata(file.fileId));
  EXPECT_FALSE(b->Metadata(file.fileId));
  EXPECT_GE(nodeLog.Count("Resolved file metadata conflict by using our side: "), 1) << nodeLog.Joined();
}

// Another client of the format writes a file's metadata as the bare 24-byte
// block; this client reads it, and what it writes reaches the hub as the
// same bare block, which the other client reads back.
TEST_F(V3FileNodesHubTest, AFilesMetadataTravelsAsTheBare24ByteBlockBothWays) {
  const std::unique_ptr<Client> other = AddClient(1);
  const FileId file(Version(1, 4242));
  const Tuple global = helpers_.files->MakeMetadataKey(file);
  other->PutValues({{global, Bare(Block(4096, 100, 200))}});
  other->Synchronize();
  ASSERT_EQ(other->HubValue(global), Block(4096, 100, 200));

  const std::unique_ptr<Client> self = AddClient(2);
  self->Synchronize();
  EXPECT_EQ(self->Metadata(file), (FileMetadata{4096, 100, 200, {}}));

  self->InFileStore([&](FileStoreStandIn& store) { store.Nodes().UpdateGlobalMetadata(file, Grow(8192, 300)); });
  self->Synchronize();
  EXPECT_EQ(self->HubValue(global), Block(8192, 100, 300));
  other->Synchronize();
  EXPECT_EQ(other->Metadata(file), (FileMetadata{8192, 100, 300, {}}));
  // A file this client makes is stored the same way from its first record.
  const EntryKey made = self->Manager().Create(File("Made.txt"));
  self->InFileStore([&](FileStoreStandIn& store) {
    store.Nodes().Create(made.fileId);
    store.Nodes().UpdateGlobalMetadata(made.fileId, Grow(5, 400));
  });
  self->Synchronize();
  EXPECT_EQ(self->HubValue(helpers_.files->MakeMetadataKey(made.fileId)), Block(5, 100, 400));
}
