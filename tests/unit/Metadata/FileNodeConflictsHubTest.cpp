// Two clients change the size and times of one file at the same time and
// meet through the hub for tests over TLS on 127.0.0.1: each client is the
// metadata-store actor the factory makes over its own LMDB file, with a
// stand-in of the file store that serves the file node manager and the
// file-node conflict strategy of the format, registered on the store with
// the file-metadata helper's filter as the file store registers it. After the
// synchronisations both clients hold the same global record, settled by the
// rules: without root pointers their side wins, and the winner keeps the
// later last-access day.
#include <gtest/gtest.h>

#include <boost/uuid/random_generator.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/CallableActor.h"
#include "CallableTestSupport.h"
#include "KeyStore/Common/AwaitingTupleKeyStore.h"
#include "KeyStore/Common/ConflictResolution.h"
#include "LogCapture.h"
#include "MetaStore/Interface/SynchronizerControl.h"
#include "Metadata/FileNodeConflicts.h"
#include "Metadata/FileNodeManager.h"
#include "Metadata/KvHelpers/FileMetadataKvHelper.h"
#include "Metadata/KvHelpers/LayoutKvHelper.h"
#include "Metadata/KvHelpers/KvParse.h"
#include "Metadata/KvHelpers/NodeKvHelper.h"
#include "Metadata/TieringData/Builder/TieringDataBuilder.h"
#include "unit/Metadata/HubFsFixture.h"

namespace {

constexpr NodeId kA = 1;
constexpr NodeId kB = 2;
const FileId kFile(41, kA);
constexpr uint64_t kDay = 86'400;

/// The helpers of the kelsum's version, which the file store owns.
struct Helpers {
  std::unique_ptr<NodeKvHelper> nodes = NodeKvHelper::Create(KelsumVersion::V11);
  std::unique_ptr<FileMetadataKvHelperBase> files = FileMetadataKvHelper::Create(KelsumVersion::V11);
  std::unique_ptr<ObjectLayout::LayoutKvHelperBase> layout =
      ObjectLayout::LayoutKvHelper::Create(KelsumVersion::V11);
};

/// The file store's part: its file node manager over the awaiting store,
/// and the conflict strategy it serves on its own turn.
class FileStoreStandIn final : public CallableActor<ResolutionStrategy, callable_test::Runner> {
 public:
  FileStoreStandIn(const ActorRef& store, NodeId node, const Helpers& helpers)
      : store_(std::make_shared<AwaitingTupleKeyStore>(store, 0)),
        strategy_(CreateFileNodeConflicts(KelsumVersion::V11, helpers.files.get(), helpers.layout.get(),
                                          helpers.nodes.get())),
        filter_(helpers.files->GetMetadataNotificationFilter()) {
    FileNodeManager::Params params;
    params.nodeIndex = node;
    params.fileMetadataKvHelper = helpers.files.get();
    params.nodeKvHelper = helpers.nodes.get();
    params.tieringDataBuilder =
        TieringDataBuilderFactory::Build({nullptr, KelsumVersion::V11, TodayProviderMode::Instrumented});
    params.layoutKvHelper = helpers.layout.get();
    manager_ = std::make_unique<FileNodeManager>(params, store_);
  }

  std::vector<TransactionUpdates> ResolveConflict(const TransactionConflictsProvider& conflicts) const override {
    return strategy_->ResolveConflict(conflicts);
  }
  KeyFilter GetKeyFilter() override { return filter_; }
  void Run(std::function<void()> work) override { work(); }

  FileNodeManager& Manager() { return *manager_; }
  /// One record written or deleted through the store, as the log store
  /// writes a GC marker and the hub's collector deletes it.
  void Write(const Tuple& key, const std::optional<Tuple>& value) {
    const std::shared_ptr<TupleWriteBatch> batch = store_->CreateWriteBatch();
    if (value) {
      batch->Put(key, *value);
    } else {
      batch->Delete(key);
    }
    store_->Commit(batch);
  }

 private:
  std::shared_ptr<AwaitingTupleKeyStore> store_;
  std::unique_ptr<ResolutionStrategy> strategy_;
  KeyFilter filter_;
  std::unique_ptr<FileNodeManager> manager_;
};

class FileNodeConflictsHubTest : public ::testing::Test {
 protected:
  struct Client {
    ActorRef store;
    ActorRef fileStore;
    FileStoreStandIn* standIn = nullptr;
  };

  Client AddClient(NodeId node, std::vector<TupleRange> writeOnlyRanges = {}) {
    Client client;
    client.store = hub_.AddStore(node, std::move(writeOnlyRanges));
    const ActorRef store = client.store;
    const Helpers* helpers = &helpers_;
    FileStoreStandIn** standIn = &client.standIn;
    client.fileStore = hub_.MakeActor("FileStore" + std::to_string(node), [store, node, helpers, standIn] {
      auto* created = new FileStoreStandIn(store, node, *helpers);
      *standIn = created;
      return created;
    });
    HubFsTest::RegisterStrategy(client.store, client.fileStore);
    return client;
  }

  /// Runs `work` on the client's file-store turn; bounded (FinishRunnerCall).
  void InFileStore(Client& client, std::function<void(FileNodeManager&)> work, const char* file = __builtin_FILE(),
                   int line = __builtin_LINE()) {
    FileStoreStandIn* standIn = client.standIn;
    callable_test::FinishRunnerCall(
        MakeExternalCall(0, client.fileStore, &callable_test::Runner::Run,
                         std::function<void()>([standIn, work] { work(standIn->Manager()); })),
        hub_.Actors(), client.fileStore, file, line);
  }
  static void Synchronize(const Client& client) { CallExternal(0, client.store, &SynchronizerControl::Synchronize); }
  /// The records as the client's store holds them now.
  std::optional<FileNodeManagerExtended::AllMetadataRecords> Stored(Client& client, const FileId& id = kFile,
                                                                    const char* file = __builtin_FILE(),
                                                                    int line = __builtin_LINE()) {
    std::optional<FileNodeManagerExtended::AllMetadataRecords> records;
    InFileStore(
        client, [&](FileNodeManager& manager) { records = manager.LoadMetadata(id); }, file, line);
    return records;
  }
  void Write(Client& client, const Tuple& key, const std::optional<Tuple>& value,
             const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    FileStoreStandIn* standIn = client.standIn;
    callable_test::FinishRunnerCall(
        MakeExternalCall(0, client.fileStore, &callable_test::Runner::Run,
                         std::function<void()>([standIn, key, value] { standIn->Write(key, value); })),
        hub_.Actors(), client.fileStore, file, line);
  }

  Helpers helpers_;
  HubFsTest::TwoClientHub hub_{true};
};

TEST_F(FileNodeConflictsHubTest, ConcurrentSizeAndTimeUpdatesOfOneFileEndInOneRecordWithTheLaterDay) {
  Client a = AddClient(kA);
  Client b = AddClient(kB);
  InFileStore(a, [](FileNodeManager& manager) {
    manager.CreateFromMetadata(kFile, FileMetadata{0, 100, 100, TieringData{kDay}}, {});
  });
  Synchronize(a);
  Synchronize(b);
  ASSERT_TRUE(Stored(b));
  ASSERT_EQ(Stored(b)->global, (FileMetadata{0, 100, 100, TieringData{kDay}}));

  // Neither client sees the other's update until both have made theirs: A
  // grows the file, B grows it further on a later day.
  FileMetadataOperation growA(100, 200, 4096, 4096, TieringData{2 * kDay});
  FileMetadataOperation growB(100, 300, 8192, 8192, TieringData{5 * kDay});
  InFileStore(a, [&](FileNodeManager& manager) { manager.UpdateGlobalMetadata(kFile, growA); });
  InFileStore(b, [&](FileNodeManager& manager) { manager.UpdateGlobalMetadata(kFile, growB); });
  const LogCapture log("Conflicts.FileNode");
  Synchronize(a);
  Synchronize(b);
  Synchronize(a);
  Synchronize(b);

  // B met A's update as theirs: A's layout side wins (neither has a root
  // pointer), with B's later last-access day.
  const FileMetadata settled{4096, 100, 200, TieringData{5 * kDay}};
  for (Client* client : {&a, &b}) {
    const auto records = Stored(*client);
    ASSERT_TRUE(records);
    EXPECT_EQ(records->global, settled);
  }
  EXPECT_GE(log.Count("Resolving single conflict in ROOT_SPACE_LAYOUT::SUB_SPACE_ACTIVE key-range"), 1)
      << log.Joined();
}

// ---- A GC marker the hub deleted --------------------------------------------------------------

/// The GC markers' space, which a kelsum client writes without fetching it.
TupleRange MarkerSpace() {
  Tuple prefix;
  prefix.AppendCompact(TupleElement(uint8_t{1}));
  const MutableBufferPair range = KvPrefixRange(prefix);
  return TupleRange(range.first.GetRange(), range.second.GetRange());
}

/// Two clients that mark one layout of the file for collection, the second
/// client's mark at the hub first, and the hub's collector that deletes it
/// (here the second client's store deletes it, as the collector's does). The
/// first client's mark is left unsent meanwhile: it never fetches the space,
/// so its store does not take the hub's deletion.
class UnsentMarkerHubTest : public FileNodeConflictsHubTest {
 protected:
  void SetUp() override {
    a_ = AddClient(kA, {MarkerSpace()});
    b_ = AddClient(kB, {MarkerSpace()});
    InFileStore(a_, [](FileNodeManager& manager) {
      manager.CreateFromMetadata(kFile, FileMetadata{0, 100, 100, TieringData{kDay}}, {});
    });
    Synchronize(a_);
    Synchronize(b_);
    const ObjectLayout::Pointer old =
        ObjectLayout::Pointer::MakeData(boost::uuids::random_generator()(), {89, 1024}, Version(kA, 7));
    marker_ = helpers_.layout->MakeGcMarkerKey(kFile, old);
    const Tuple value = helpers_.layout->MakeGcMarkerValue(old);
    Write(a_, marker_, value);
    Write(b_, marker_, value);
    Synchronize(b_);
    Write(b_, marker_, std::nullopt);
    Synchronize(b_);
  }

  /// Whether a change of A's made now reaches B.
  bool ALaterChangeReachesB() {
    const FileId later(42, kA);
    InFileStore(a_, [&](FileNodeManager& manager) {
      manager.CreateFromMetadata(later, FileMetadata{0, 300, 300, TieringData{kDay}}, {});
    });
    Synchronize(a_);
    Synchronize(a_);
    Synchronize(b_);
    return Stored(b_, later).has_value();
  }

  Client a_;
  Client b_;
  Tuple marker_;
};

// A client drops its unsent changes of a file (its file locks lapsed before
// they reached the hub) with the file's marks: a mark left behind would be
// refused at every push, and every later change of the client would wait
// behind it.
TEST_F(UnsentMarkerHubTest, TheDropOfAFilesUnsentChangesTakesItsUnsentMarkers) {
  InFileStore(a_, [](FileNodeManager& manager) { manager.DiscardLocalChanges(kFile); });
  EXPECT_TRUE(ALaterChangeReachesB());
  EXPECT_TRUE(hub_.HubLiveKeys(MarkerSpace()).empty());
}

// The same mark sent as it is: the hub refuses it (its deletion came after
// the value ours was made on), no strategy settles the conflict, and the
// hub's deletion is to replace ours; ours gives way with it instead of
// staying to be refused at every push.
TEST_F(UnsentMarkerHubTest, AnUnsentMarkerTheHubDeletedGivesWayAtThePush) {
  EXPECT_TRUE(ALaterChangeReachesB());
  EXPECT_TRUE(hub_.HubLiveKeys(MarkerSpace()).empty());
}

}  // namespace
