// What the file store's tests share: a client metadata store on LMDB that
// synchronises with a hub store, a file store built over its file node
// manager on a runner actor (whose calls may wait for the metadata store),
// and a shelf of blocks that keeps what the block requests carry, as the
// stages below the file store do.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Actors/CallAsync.h"
#include "BlockStore/Common/BlockBuffer.h"
#include "BlockStore/Common/BlockRequests.h"
#include "CallableTestSupport.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "Common/Tuple/TupleComparator.h"
#include "Common/Utils/Settings.h"
#include "FileStore/FileStore.h"
#include "KeyStore/Common/AwaitingTupleKeyStore.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "MetaStore/MetaStoreBuilder/ClientMetaStoreActorFactory.h"
#include "MetaStore/MetaStoreBuilder/MetaStoreActorFactory.h"
#include "Metadata/FileNodeManager.h"
#include "Metadata/KvHelpers/FileMetadataKvHelper.h"
#include "Metadata/KvHelpers/LayoutKvHelper.h"
#include "Metadata/KvHelpers/NodeKvHelper.h"
#include "Metadata/SyncFileNodeManager.h"
#include "Metadata/TieringData/Builder/TieringDataBuilder.h"
#include "TempDir.h"
#include "TestDeadline.h"

namespace FileStoreTest {

constexpr uint32_t kNode = 7;

/// The blocks of each file as the stages below the file store keep them:
/// a put replaces the blocks it carries, a truncation cuts the file at its
/// block, a read answers the blocks of its interval that exist, in order.
class BlockShelf {
 public:
  void Put(const BlockStore::PutRequest& request) {
    for (const BlockStore::Block& block : request.blocks) {
      if (block.index != BlockStore::Block::kMetadataBlockIndex) {
        files_[request.id.objectId][block.index] = block;
      }
    }
  }
  void Truncate(const BlockStore::TruncateRequest& request) {
    std::map<uint32_t, BlockStore::Block>& blocks = files_[request.id.objectId];
    const BlockStore::Block& last = request.blocks.front();
    blocks.erase(blocks.lower_bound(last.index), blocks.end());
    if (last.buffer.Size() != 0) {
      blocks[last.index] = last;
    }
  }
  std::vector<BlockStore::Block> Get(const BlockStore::GetRequest& request) const {
    std::vector<BlockStore::Block> result;
    auto file = files_.find(request.id.objectId);
    if (file == files_.end()) {
      return result;
    }
    for (auto it = file->second.lower_bound(request.interval.first);
         it != file->second.end() && it->first < request.interval.end; ++it) {
      result.push_back(it->second);
    }
    return result;
  }

 private:
  std::map<FileId, std::map<uint32_t, BlockStore::Block>> files_;
};

/// A client metadata store with its hub and the helpers a file node manager
/// reads through; file stores made here run their calls on the runner.
class FileStoreFixture : public callable_test::SystemFixture {
 protected:
  static constexpr uint64_t kBlockSize = 4096;
  static constexpr uint64_t kStuckInterval = 3600ULL * 1000000000ULL;

  /// `clientOfHub` false: the metadata store is a store of its own, with no
  /// hub to synchronise with.
  explicit FileStoreFixture(bool clientOfHub = true) {
    // Before any store exists: a metadata store reads the key-stack version
    // as it starts, and one that started on another version could not read
    // its own records back.
    static const bool process = [] {
      GetKelsumContext() = KelsumContext(KelsumVersion::V11);
      CurrentKeyStackVersion() = MakeKeyStackVersion(KelsumVersion::V11);
      return true;
    }();
    (void)process;
    BlockStore::BlockBuffer::SetBlockDataSize(kBlockSize);
    if (!clientOfHub) {
      MetaStoreParams params;
      params.keyStore = Lmdb("meta");
      params.nodeId = 0;
      params.settings = std::make_shared<BasicSettings>();
      std::unique_ptr<MetaStoreActor> actor = CreateMetaStoreActorFromServerBuilder(params);
      metaStore_ = system_.CreateActorOf(system_.GetDispatcher(), "MetaStore", [&actor] { return actor.release(); });
      store_ = MakeFileStore(kNode, FileStore::FileStore::kNoSnapshot);
      return;
    }
    MetaStoreParams hubParams;
    hubParams.keyStore = Lmdb("hub");
    hubParams.nodeId = 0;
    hubParams.settings = std::make_shared<BasicSettings>();
    std::unique_ptr<MetaStoreActor> hub = CreateMetaStoreActorFromServerBuilder(hubParams);
    hub_ = system_.CreateActorOf(system_.GetDispatcher(), "Hub", [&hub] { return hub.release(); });
    auto settings = std::make_shared<BasicSettings>();
    settings->Set("keyStore.PeriodicFlushInterval", 0);
    MetaStoreParams params;
    params.keyStore = Lmdb("client");
    params.nodeId = kNode;
    params.settings = settings;
    params.hashParams.emptyMetadata = true;
    std::unique_ptr<ClientMetaStoreActor> actor = CreateClientMetaStoreActor(params, hub_);
    metaStore_ = system_.CreateActorOf(system_.GetDispatcher(), "MetaStore", [&actor] { return actor.release(); });
    store_ = MakeFileStore(kNode, FileStore::FileStore::kNoSnapshot);
  }
  ~FileStoreFixture() override {
    RunInActor([&] { stores_.clear(); });
    system_.Stop(test_support::kDeadline);
  }

  /// A file store of the node over the client metadata store, owned by the
  /// fixture; its calls belong inside RunInActor.
  FileStore::FileStore* MakeFileStore(uint32_t nodeIndex, uint32_t snapshotId, bool borrowWrittenBytes = false,
                                      const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    FileNodeManager::Params managerParams;
    managerParams.nodeIndex = nodeIndex;
    managerParams.snapshotId = snapshotId;
    managerParams.fileMetadataKvHelper = fileHelper_.get();
    managerParams.nodeKvHelper = nodeHelper_.get();
    managerParams.tieringDataBuilder = tiering_;
    managerParams.layoutKvHelper = layoutHelper_.get();
    auto inner =
        std::make_unique<FileNodeManager>(managerParams, std::make_shared<AwaitingTupleKeyStore>(metaStore_, 0));
    FileStore::FileStore* made = nullptr;
    RunInActor(
        [&] {
          auto manager = std::make_unique<SyncFileNodeManager>(metaStore_, CurrentActor(), std::move(inner));
          stores_.push_back(std::make_unique<FileStore::FileStore>(
              std::move(manager), tiering_, FileStore::FileStore::Settings{kStuckInterval, borrowWrittenBytes},
              nodeIndex, snapshotId));
          made = stores_.back().get();
        },
        0, file, line);
    return made;
  }

  std::shared_ptr<LMDBStore> Lmdb(const std::string& name) {
    auto lmdb = std::make_shared<LMDBStore>(std::make_shared<TupleComparator>(), LMDBStore::kDefaultEnvironmentFlags,
                                            nullptr);
    lmdb->Open(dir_.Path() / name, PersistentKeyStore::ResourcePolicy::Keep);
    lmdbs_.push_back(lmdb);
    return lmdb;
  }

  TempDir dir_;
  std::vector<std::shared_ptr<LMDBStore>> lmdbs_;
  std::unique_ptr<NodeKvHelper> nodeHelper_ = NodeKvHelper::Create(KelsumVersion::V11);
  std::unique_ptr<FileMetadataKvHelperBase> fileHelper_ = FileMetadataKvHelper::Create(KelsumVersion::V11);
  std::unique_ptr<ObjectLayout::LayoutKvHelperBase> layoutHelper_ =
      ObjectLayout::LayoutKvHelper::Create(KelsumVersion::V11);
  std::shared_ptr<TieringDataBuilderBase> tiering_ =
      TieringDataBuilderFactory::Build({nullptr, KelsumVersion::V11, TodayProviderMode::Instrumented});
  ActorRef hub_;
  ActorRef metaStore_;
  std::vector<std::unique_ptr<FileStore::FileStore>> stores_;
  FileStore::FileStore* store_ = nullptr;
};

}  // namespace FileStoreTest
