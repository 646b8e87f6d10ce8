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

#include <functional>
#include <memory>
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

  Client AddClient(NodeId node) {
    Client client;
    client.store = hub_.AddStore(node);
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
  std::optional<FileNodeManagerExtended::AllMetadataRecords> Stored(Client& client,
                                                                    const char* file = __builtin_FILE(),
                                                                    int line = __builtin_LINE()) {
    std::optional<FileNodeManagerExtended::AllMetadataRecords> records;
    InFileStore(
        client, [&](FileNodeManager& manager) { records = manager.LoadMetadata(kFile); }, file, line);
    return records;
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

}  // namespace
