// The cache actor "DataCache" as the client builds it: over the log store,
// which writes layout objects into an in-memory object store and keeps the
// files' root pointers in a metadata store, with the "DataCache" settings
// from a real configuration manager "ClientConfigManager" and the cache's
// own files (page index in LMDB, data file) in a temporary client
// directory.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Actors/ActorCall.h"
#include "BlockStore/CacheAdapter/CacheAdapter.h"
#include "BlockStore/Common/BlockRequests.h"
#include "BlockStore/Common/MetadataOperationUtils.h"
#include "BlockStore/DataCache/DataCacheSettings.h"
#include "BlockStore/LogStore/Actor/LogStore.h"
#include "CallableTestSupport.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "ConfigManagerTestSupport.h"
#include "KeyStore/Common/AwaitingTupleKeyStore.h"
#include "Metadata/FileMetadataOperation.h"
#include "Metadata/KvHelpers/LayoutKvHelper.h"
#include "Metadata/KvHelpers/MetaKvHelper.h"
#include "Metadata/KvHelpers/NodeKvHelper.h"
#include "ObjectStore/MemObjectStore/MemObjectStore.h"
#include "TempDir.h"

namespace adapter_test {

inline constexpr size_t kBlockSize = 4096;
inline constexpr const char* kBucket = "b";

inline void SetUpProcess() {
  static const bool done = [] {
    GetKelsumContext() = KelsumContext(KelsumVersion::V11);
    CurrentKeyStackVersion() = MakeKeyStackVersion(KelsumVersion::V11);
    BlockStore::BlockBuffer::SetBlockDataSize(kBlockSize);
    return true;
  }();
  (void)done;
}

inline BlockStore::Block MakeBlock(uint32_t index, const std::string& text) {
  return BlockStore::Block(index, BlockStore::BlockBuffer(text));
}

inline std::string TextOf(const BlockStore::Block& block) {
  return std::string(block.buffer.Data(), block.buffer.Size());
}

inline Config::SettingDefinitionList AdapterDefinitions() { return Config::GetDataCacheSettings(); }

class AdapterFixture : public config_test::ManagerFixture {
 protected:
  AdapterFixture() {
    SetUpProcess();
    ManagerSetup setup;
    setup.definitions = AdapterDefinitions();
    MakeManager(std::move(setup));
    objects_ = system_.CreateActorOf(system_.GetDispatcher(), "Objects", [] { return new MemObjectStore(kBucket); });
    BlockStore::LogStoreParameters parameters;
    parameters.bucketName = kBucket;
    parameters.nodeId = 5;
    parameters.kelsumVersion = KelsumVersion::V11;
    log_ = system_.CreateActorOf(system_.GetDispatcher(), "LogStore",
                                 [objects = objects_, meta = metaStore_, manager = manager_, parameters] {
                                   return new BlockStore::LogStore(objects, meta, manager, parameters);
                                 });
    runner_ =
        system_.CreateActorOf(system_.GetDispatcher(), "Runner", [] { return new callable_test::RunnerActor(); });
  }

  ~AdapterFixture() override {
    if (adapter_ != nullptr) {
      system_.StopActor(adapter_, std::chrono::seconds(30));
    }
    system_.StopActor(log_, std::chrono::seconds(30));
  }

  /// Local settings of the group, given before the actor starts.
  void Configure(const std::string& name, uint32_t value) {
    SetLocal({Config::Setting(Config::FullSettingName("DataCache", name), value)});
  }
  void Configure(const std::string& name, const std::string& value) {
    SetLocal({Config::Setting(Config::FullSettingName("DataCache", name), value)});
  }

  BlockStore::ClientDirectory Client() const { return {dir_.Path(), "k/1"}; }
  boost::filesystem::path CacheDirectory() const { return dir_.Path() / "k" / "1" / "cache"; }

  /// The actor over the log store, started with the policy; StartCache is
  /// the test's.
  void MakeAdapter(BlockStore::CacheResetPolicy policy = BlockStore::CacheResetPolicy::Keep,
                   bool requireCacheDirExists = false) {
    adapter_ = system_.CreateActorOf(system_.GetDispatcher(), "DataCache", [this, policy, requireCacheDirExists] {
      return BlockStore::CreateCacheAdapter(log_, nullptr, manager_, Client(), {}, policy, requireCacheDirExists)
          .release();
    });
  }
  void Start(ActorRef fileNodeManager = nullptr, ActorRefWeak observer = {}) {
    CallExternal(0, adapter_, &BlockStore::CacheControl::StartCache, std::move(fileNodeManager),
                 std::move(observer));
  }

  /// The file's node record, as the file system makes it before the first
  /// block is written; once per file.
  void EnsureFile(const FileId& file) {
    Tuple value;
    value.AppendCompact(TupleElement::Empty())
        .AppendCompact(TupleElement::Empty())
        .AppendCompact(TupleElement(MakeFileMetadataTuple(FileMetadata{})));
    const Tuple key = helper_.MakeRootPointerKey(file);
    CallExternal(0, runner_, &callable_test::Runner::Run, std::function<void()>([&] {
                   AwaitingTupleKeyStore store(metaStore_, 0);
                   std::shared_ptr<TupleWriteBatch> batch = store.CreateWriteBatch();
                   batch->Put(key, value);
                   store.Commit(batch);
                 }));
  }

  /// A put of blocks with the file's metadata change on the last one.
  static BlockStore::PutRequest MakePut(const FileId& file, const std::vector<std::string>& texts,
                                        uint32_t first = 0) {
    BlockStore::PutRequest request;
    request.id = BlockStore::ExtendedObjectId(file);
    for (size_t i = 0; i < texts.size(); ++i) {
      request.blocks.push_back(MakeBlock(first + static_cast<uint32_t>(i), texts[i]));
    }
    FileMetadataOperation operation;
    request.blocks.back().SetMetadataAttribute(operation);
    return request;
  }

  void PutThrough(const ActorRef& stage, BlockStore::PutRequest* request) {
    CallExternal(0, stage, &BlockStore::BlockStoreBase::Put, request);
  }
  std::vector<BlockStore::Block> GetThrough(const ActorRef& stage, const FileId& file, uint32_t end,
                                            uint32_t flags = 0) {
    BlockStore::GetRequest request;
    request.id = BlockStore::ExtendedObjectId(file);
    request.interval = {0, end};
    request.flags = flags;
    return CallExternal(0, stage, &BlockStore::BlockStoreBase::Get, &request);
  }

  TempDir dir_;
  ActorRef objects_;
  ActorRef log_;
  ActorRef runner_;
  ActorRef adapter_;
  ObjectLayout::LayoutKvHelper helper_{NodeKvHelper::Create(KelsumVersion::V11)};
};

}  // namespace adapter_test
