// A global update that drops this node's local record commits the drop
// first: a client killed at the debug point between the two commits leaves,
// on its LMDB file, the old global record without the local one, never a
// local record that would shadow a newer global one. The writer runs as a
// process of its own, killed with SIGKILL where the point is armed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "Common/Tuple/TupleComparator.h"
#include "CrashChild.h"
#include "DevSupport/DebugPointManager.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "MetaStore/MetaStore/MetaStore.h"
#include "MetaStore/MetaStoreBuilder/ClientMetaStoreBuilder.h"
#include "Metadata/FileNodeManager.h"
#include "Metadata/KvHelpers/FileMetadataKvHelper.h"
#include "Metadata/KvHelpers/LayoutKvHelper.h"
#include "Metadata/KvHelpers/NodeKvHelper.h"
#include "Metadata/TieringData/Builder/TieringDataBuilder.h"
#include "TempDir.h"

namespace {

constexpr char kDirVariable[] = "ORVIK_FILE_NODE_CRASH_DIR";
constexpr uint32_t kNode = 7;
const FileId kFile(41, kNode);

/// The client's store on the LMDB file of a directory, and a file node
/// manager of the newest format over it.
class NodeStore {
 public:
  explicit NodeStore(const boost::filesystem::path& dir) {
    lmdb_ = std::make_shared<LMDBStore>(std::make_shared<TupleComparator>(), LMDBStore::kDefaultEnvironmentFlags,
                                        nullptr);
    lmdb_->Open(dir / "meta", PersistentKeyStore::ResourcePolicy::Keep);
    MetaStoreParams params;
    params.keyStore = lmdb_;
    params.nodeId = kNode;
    params.hashParams.emptyMetadata = true;
    store_ = CreateClientMetaStore(params);
    store_->Open();
    FileNodeManager::Params managerParams;
    managerParams.nodeIndex = kNode;
    managerParams.fileMetadataKvHelper = files_.get();
    managerParams.nodeKvHelper = nodes_.get();
    managerParams.layoutKvHelper = layouts_.get();
    managerParams.tieringDataBuilder =
        TieringDataBuilderFactory::Build({nullptr, KelsumVersion::V11, TodayProviderMode::Instrumented});
    manager_ = std::make_unique<FileNodeManager>(
        managerParams, std::shared_ptr<TupleKeyStore>(store_.get(), [](TupleKeyStore*) {}));
  }
  ~NodeStore() {
    manager_.reset();
    store_->Close();
  }

  FileNodeManager& Manager() { return *manager_; }
  std::optional<FileMetadata> Stored(const Tuple& key) {
    const auto found = store_->GetIterator(KeyRangeQuery(TupleRange(key.GetRange(), key.GetRange()), kNoSnapshotId));
    if (!found->IsValid()) {
      return std::nullopt;
    }
    return files_->ParseFileMetadata(found->GetValue());
  }
  Tuple Global() const { return files_->MakeMetadataKey(kFile); }
  Tuple Local() const { return files_->MakeLocalMetadataKey(kNode, kFile); }

 private:
  std::unique_ptr<NodeKvHelper> nodes_ = NodeKvHelper::Create(KelsumVersion::V11);
  std::unique_ptr<FileMetadataKvHelperBase> files_ = FileMetadataKvHelper::Create(KelsumVersion::V11);
  std::unique_ptr<ObjectLayout::LayoutKvHelperBase> layouts_ =
      ObjectLayout::LayoutKvHelper::Create(KelsumVersion::V11);
  std::shared_ptr<LMDBStore> lmdb_;
  std::unique_ptr<MetaStore> store_;
  std::unique_ptr<FileNodeManager> manager_;
};

// The size and times this node's local record holds, which the global
// update makes the global ones too.
FileMetadataOperation ToLocal() { return FileMetadataOperation(1, 3, 300, 300, TieringData{}); }

}  // namespace

TEST(FileNodeCrashChild, DISABLED_UpdateGlobalUntilKilled) {
  const char* dir = std::getenv(kDirVariable);
  if (dir == nullptr || !test_support::IsCrashChild()) {
    GTEST_SKIP() << "started only by the crash test";
  }
  NodeStore store(dir);
  DebugPointManager::Enable();
  DebugPointManager::Instance().GetControl()->Arm("CrashOnGlobalAndLocalMetaUpdate", "Crash", 1, 1);
  test_support::ReportCrashChildProgress(1);
  store.Manager().UpdateGlobalMetadata(kFile, ToLocal());
  // Not reached while the point is built and armed.
  test_support::ReportCrashChildProgress(2);
}

TEST(FileNodeCrashTest, AKillBetweenTheCommitsLeavesTheOldGlobalRecordWithoutTheLocalOne) {
  TempDir dir;
  {
    NodeStore store(dir.Path());
    store.Manager().CreateFromMetadata(kFile, FileMetadata{100, 1, 2, {}}, {});
    store.Manager().UpdateLocalMetadata(kFile, ToLocal());
    ASSERT_EQ(store.Stored(store.Local()), (FileMetadata{300, 1, 3, {}}));
  }
  const test_support::CrashChildRun run = test_support::RunCrashChild(
      "FileNodeCrashChild.DISABLED_UpdateGlobalUntilKilled", {{kDirVariable, dir.Path().string()}});
  EXPECT_TRUE(run.KilledBySigkill()) << "status " << run.status;
  EXPECT_EQ(run.reported, std::vector<uint32_t>{1});

  NodeStore store(dir.Path());
  EXPECT_FALSE(store.Stored(store.Local()).has_value());
  EXPECT_EQ(store.Stored(store.Global()), (FileMetadata{100, 1, 2, {}}));
  FileMetadata effective;
  ASSERT_TRUE(store.Manager().GetFileMetadata(kFile, &effective));
  EXPECT_EQ(effective.size, 100u);
}
