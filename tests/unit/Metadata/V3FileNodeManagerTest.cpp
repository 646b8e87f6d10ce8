// The file node manager of kelsums below V4, as the factory makes it and the
// file store serves it (wrapped in the synchronising manager, called from a
// resumable actor), over the versioned key store of the format's key stack
// on LMDB: its records are (131, id) and (133, node, id) holding the bare
// 24-byte block, a load reads the global record and this node's local
// record only, deletion takes both in one batch, clearing deletes every local
// record of this node, and external files are refused.
#include "Metadata/V3/FileNodeManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/CallAsync.h"
#include "Actors/CallableActor.h"
#include "CallableTestSupport.h"
#include "Common/Exceptions.h"
#include "Common/Profile/EventTracer.h"
#include "Common/Tuple/TupleComparator.h"
#include "Common/Utils/Settings.h"
#include "KeyStore/Common/AwaitingTupleKeyStore.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "KeyStore/V3/ConsistentKeyStore/ConsistentKeyStore.h"
#include "KeyStore/V3/VersionedKeyStore/KeyStoreActor.h"
#include "KeyStore/V3/VersionedKeyStore/VersionedKeyStore.h"
#include "MetaStore/MetaStoreBuilder/ClientMetaStoreActorFactory.h"
#include "MetaStore/MetaStoreBuilder/MetaStoreActorFactory.h"
#include "Metadata/KvHelpers/FileMetadataKvHelper.h"
#include "Metadata/SyncFileNodeManager.h"
#include "Metadata/TieringData/Builder/TieringDataBuilder.h"
#include "MetaStoreActors.h"
#include "TempDir.h"
#include "ThrownBy.h"
#include "unit/Metadata/TraceEvents.h"
#include "TestDeadline.h"

namespace {

constexpr uint32_t kNode = 7;
constexpr uint32_t kOtherNode = 9;
const FileId kFile(41, kNode);
const FileId kSecond(42, kNode);
const FileId kThird(43, kNode);

FileMetadataOperation Op(uint64_t size, uint64_t time, TieringData tiering = {}) {
  return FileMetadataOperation(1, time, size, size, tiering);
}

/// The client's store seen through an actor of its own that counts the reads
/// in progress at once: a read waits for the client's answer, so a second
/// read sent before the first is answered starts meanwhile.
class OverlapCounter {
 public:
  virtual ~OverlapCounter() = default;
  /// The most reads that were in progress at one time.
  virtual int MostAtOnce() = 0;
};

class CountingStoreActor final : public CallableActor<TupleKeyStore, OverlapCounter> {
 public:
  explicit CountingStoreActor(ActorRef inner) : inner_(std::move(inner)) {}
  std::shared_ptr<TupleWriteBatch> CreateWriteBatch() const override {
    return AwaitCall(*CurrentActor(), 0, inner_, &TupleKeyStore::CreateWriteBatch);
  }
  void Commit(std::shared_ptr<TupleWriteBatch> batch) override {
    AwaitCall(*CurrentActor(), 0, inner_, &TupleKeyStore::Commit, std::move(batch));
  }
  std::unique_ptr<IteratorBase<ConstTuple>> GetIterator(const KeyRangeQuery& query) const override {
    mostAtOnce_ = std::max(mostAtOnce_, ++inProgress_);
    // Until reads first overlap, a read waits (bounded) for the next one, so
    // that a load that sent both before it waits is seen to, however late
    // its thread ran the second send.
    const auto deadline = std::chrono::steady_clock::now() + test_support::kDeadline;
    while (mostAtOnce_ < 2 && inProgress_ == 1 && std::chrono::steady_clock::now() < deadline) {
      CurrentActor()->AwaitDelay(0);
    }
    auto found = AwaitCall(*CurrentActor(), 0, inner_, &TupleKeyStore::GetIterator, query);
    --inProgress_;
    return found;
  }
  void Flush() override { AwaitCall(*CurrentActor(), 0, inner_, &TupleKeyStore::Flush); }
  int MostAtOnce() override { return mostAtOnce_; }

 private:
  ActorRef inner_;
  // The actor's own turns only.
  mutable int inProgress_ = 0;
  mutable int mostAtOnce_ = 0;
};

class V3FileNodeManagerTest : public callable_test::SystemFixture {
 protected:
  V3FileNodeManagerTest() {
    // The store of the format's key stack, which keeps a file-metadata
    // value as the bare bytes written.
    client_ = system_.CreateActorOf(system_.GetDispatcher(), "Client", [lmdb = Lmdb("client")] {
      V3::VersionedKeyStoreParams params;
      params.store =
          std::make_shared<V3::ConsistentKeyStore>(V3::ConsistentKeyStoreParams(0, lmdb, true, NodeInfo()));
      params.nodeId = kNode;
      return new V3::KeyStoreActor(std::make_unique<V3::VersionedKeyStore>(std::move(params)));
    });
    raw_ = std::make_unique<BlockingTupleKeyStore>(client_, 0);
    manager_ = Make(kNoSnapshotId);
  }
  ~V3FileNodeManagerTest() override {
    RunInActor([&] { manager_.reset(); });
    system_.Stop(test_support::kDeadline);
  }

  /// The file store's chain: the factory's manager of the version inside
  /// the synchronising wrapper, owned by the runner's calls.
  std::unique_ptr<SyncFileNodeManager> Make(uint32_t snapshotId) {
    FileNodeManager::Params params;
    params.nodeIndex = kNode;
    params.snapshotId = snapshotId;
    params.tracer = &tracer_;
    params.fileMetadataKvHelper = files_.get();
    params.tieringDataBuilder = tiering_;
    std::unique_ptr<SyncFileNodeManager> made;
    RunInActor([&] {
      std::unique_ptr<FileNodeManager> inner =
          CreateFileNodeManager(KelsumVersion::V3, client_, CurrentActor(), params);
      EXPECT_NE(dynamic_cast<V3::FileNodeManager*>(inner.get()), nullptr);
      made = std::make_unique<SyncFileNodeManager>(client_, CurrentActor(), std::move(inner));
    });
    return made;
  }

  std::shared_ptr<LMDBStore> Lmdb(const std::string& name) {
    lmdbs_.push_back(StoreActorsTest::OpenTupleLmdb(dir_.Path() / name));
    return lmdbs_.back();
  }

  /// The stored value of the key, as the store holds it; empty for none.
  std::optional<std::string> Stored(const Tuple& key) const {
    const auto found = raw_->GetIterator(KeyRangeQuery(TupleRange(key.GetRange(), key.GetRange()), kNoSnapshotId));
    if (!found->IsValid()) {
      return std::nullopt;
    }
    const ConstTuple value = found->GetValue();
    return std::string(value.Data(), value.DataSize());
  }
  void Put(const Tuple& key, const FileMetadata& metadata) {
    auto batch = raw_->CreateWriteBatch();
    batch->Put(key, files_->MakeFileMetadataValue(metadata));
    raw_->Commit(batch);
  }
  Tuple Global(const FileId& id) const { return files_->MakeMetadataKey(id); }
  Tuple Local(uint32_t node, const FileId& id) const { return files_->MakeLocalMetadataKey(node, id); }

  std::optional<FileNodeManagerExtended::AllMetadataRecords> Load(const FileId& id) {
    std::optional<FileNodeManagerExtended::AllMetadataRecords> loaded;
    RunInActor([&] { loaded = manager_->Inner().LoadMetadata(id); });
    return loaded;
  }

  TempDir dir_;
  EventTracer tracer_{"FileStore", true, 100};
  std::vector<std::shared_ptr<LMDBStore>> lmdbs_;
  std::unique_ptr<FileMetadataKvHelperBase> files_ = FileMetadataKvHelper::Create(KelsumVersion::V3);
  std::shared_ptr<TieringDataBuilderBase> tiering_ =
      TieringDataBuilderFactory::Build({nullptr, KelsumVersion::V3, TodayProviderMode::Instrumented});
  ActorRef client_;
  std::unique_ptr<BlockingTupleKeyStore> raw_;
  std::unique_ptr<SyncFileNodeManager> manager_;
};

}  // namespace

TEST_F(V3FileNodeManagerTest, RecordsKeepTheV3LayoutAndALoadReadsOnlyThisNodesLocalRecord) {
  RunInActor([&] {
    manager_->Create(kFile);
    manager_->UpdateLocalMetadata(kFile, Op(10, 2, TieringData{86'400}));
  });
  const std::optional<std::string> global = Stored(Global(kFile));
  const std::optional<std::string> local = Stored(Local(kNode, kFile));
  ASSERT_TRUE(global);
  ASSERT_TRUE(local);
  // The bare blocks: size, creation time, update time, little-endian.
  EXPECT_EQ(global->size(), 24u);
  EXPECT_EQ(*local, std::string("\x0a\0\0\0\0\0\0\0\x01\0\0\0\0\0\0\0\x02\0\0\0\0\0\0\0", 24));
  EXPECT_EQ(files_->ParseFileMetadata(ConstTuple(*local)).size, 10u);
  // Another node's local record and a local record without a global one.
  Put(Local(kOtherNode, kFile), FileMetadata{99, 1, 1, {}});
  Put(Local(kNode, kSecond), FileMetadata{5, 1, 1, {}});

  const auto loaded = Load(kFile);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->global.size, 0u);
  ASSERT_EQ(loaded->local.size(), 1u) << "only this node's record is read";
  EXPECT_EQ(loaded->local[0].nodeIndex, kNode);
  EXPECT_EQ(loaded->local[0].metadata, (FileMetadata{10, 1, 2, TieringData{}})) << "no tiering data in V3";
  EXPECT_FALSE(Load(kSecond)) << "a local record without a global one";
  EXPECT_FALSE(Load(kThird));

  RunInActor([&] {
    manager_->InvalidateCache({kFile});
    FileMetadata effective;
    ASSERT_TRUE(manager_->GetFileMetadata(kFile, &effective));
    EXPECT_EQ(effective.size, 10u);
    // The global update that equals the local record removes it.
    manager_->UpdateGlobalMetadata(kFile, Op(10, 2));
  });
  EXPECT_FALSE(Stored(Local(kNode, kFile)));
  EXPECT_EQ(files_->ParseFileMetadata(ConstTuple(*Stored(Global(kFile)))), (FileMetadata{10, 1, 2, {}}));
}

TEST_F(V3FileNodeManagerTest, DeleteTakesTheGlobalAndThisNodesLocalRecordAndForgetsTheFile) {
  RunInActor([&] {
    manager_->Create(kFile);
    manager_->UpdateLocalMetadata(kFile, Op(10, 2));
  });
  Put(Local(kOtherNode, kFile), FileMetadata{99, 1, 1, {}});
  tracer_.Start();
  RunInActor([&] { manager_->Delete(kFile); });
  tracer_.Disable();
  EXPECT_FALSE(Stored(Global(kFile)));
  EXPECT_FALSE(Stored(Local(kNode, kFile)));
  EXPECT_TRUE(Stored(Local(kOtherNode, kFile))) << "other nodes' records stay";
  bool cached = true;
  RunInActor([&] { cached = manager_->IsCached(kFile); });
  EXPECT_FALSE(cached);
  const std::vector<std::string> events = MetadataTest::TraceEvents(tracer_);
  std::ostringstream id;
  id << kFile;
  EXPECT_NE(std::find(events.begin(), events.end(), "\"FileNodeManager::Delete\", " + id.str()), events.end())
      << ::testing::PrintToString(events);
}

TEST_F(V3FileNodeManagerTest, ClearingDeletesEveryLocalRecordOfThisNodeUnlessASnapshotIsRead) {
  for (const FileId& id : {kFile, kSecond, kThird}) {
    Put(Global(id), FileMetadata{1, 1, 1, {}});
    Put(Local(kNode, id), FileMetadata{2, 1, 1, {}});
  }
  Put(Local(kOtherNode, kFile), FileMetadata{99, 1, 1, {}});

  // A manager reading a snapshot refuses and deletes nothing.
  std::unique_ptr<SyncFileNodeManager> snapshot = Make(5);
  RunInActor([&] {
    EXPECT_EQ(WrappedMessageOf<InvalidStateException>([&] { snapshot->ClearLocalMetadata(); }),
              "Activating snapshot 5 with local metadata is not supported");
  });
  EXPECT_TRUE(Stored(Local(kNode, kFile)));

  RunInActor([&] {
    FileMetadata effective;
    ASSERT_TRUE(manager_->GetFileMetadata(kFile, &effective));
    EXPECT_EQ(effective.size, 2u);
    manager_->ClearLocalMetadata();
    EXPECT_FALSE(manager_->IsCached(kFile));
  });
  for (const FileId& id : {kFile, kSecond, kThird}) {
    EXPECT_FALSE(Stored(Local(kNode, id)));
    EXPECT_TRUE(Stored(Global(id)));
  }
  EXPECT_TRUE(Stored(Local(kOtherNode, kFile)));
  // Without local records a snapshot's manager clears its cache alone.
  RunInActor([&] {
    snapshot->ClearLocalMetadata();
    snapshot.reset();
  });
}

TEST_F(V3FileNodeManagerTest, ExternalFilesAreRefused) {
  RunInActor([&] {
    EXPECT_EQ(WrappedMessageOf<KelsumVersionException>([&] {
                manager_->CreateFromMetadata(kFile, FileMetadata{1, 1, 1, {}}, ObjectLayout::NoBasePointer{});
              }),
              "CreateFromMetadata should only be used with kelsum V10+.");
  });
  EXPECT_FALSE(Stored(Global(kFile)));
}

TEST_F(V3FileNodeManagerTest, ALoadSendsBothPointReadsBeforeItWaits) {
  RunInActor([&] {
    manager_->Create(kFile);
    manager_->UpdateLocalMetadata(kFile, Op(10, 2));
  });
  const ActorRef inner = client_;
  const ActorRef counting =
      system_.CreateActorOf(system_.GetDispatcher(), "Counting", [inner] { return new CountingStoreActor(inner); });
  FileNodeManager::Params params;
  params.nodeIndex = kNode;
  params.fileMetadataKvHelper = files_.get();
  params.tieringDataBuilder = tiering_;
  std::optional<FileNodeManagerExtended::AllMetadataRecords> loaded;
  RunInActor([&] {
    V3::FileNodeManager manager(counting, CurrentActor(), params);
    loaded = manager.LoadMetadata(kFile);
  });
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->local.size(), 1u);
  EXPECT_EQ(loaded->local[0].metadata.size, 10u);
  EXPECT_EQ(CallExternal(0, counting, &OverlapCounter::MostAtOnce), 2);
}
