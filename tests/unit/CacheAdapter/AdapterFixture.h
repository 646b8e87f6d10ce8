// The cache actor "DataCache" as the client builds it: over the log store,
// which writes layout objects into an in-memory object store and keeps the
// files' root pointers in a metadata store, with the "DataCache" settings
// from a real configuration manager "ClientConfigManager" and the cache's
// own files (page index in LMDB, data file) in a temporary client
// directory.
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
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
#include "Common/Tuple/TupleComparator.h"
#include "Common/Utils/Settings.h"
#include "KeyStore/Common/AwaitingTupleKeyStore.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "MetaStore/MetaStoreBuilder/MetaStoreActorFactory.h"
#include "Actors/CallAsync.h"
#include "Actors/CallableActor.h"
#include "BlockStore/CacheStore/CacheMapper.h"
#include "Common/ThreadAnnotations.h"
#include "Metadata/KvHelpers/FileMetadataOperation.h"
#include "Metadata/FileNodeManager.h"
#include "Metadata/KvHelpers/FileMetadataKvHelper.h"
#include "Metadata/TieringData/Builder/TieringDataBuilder.h"
#include "Metadata/KvHelpers/LayoutKvHelper.h"
#include "Metadata/KvHelpers/MetaKvHelper.h"
#include "Metadata/KvHelpers/NodeKvHelper.h"
#include "ObjectStore/MemObjectStore/MemObjectStore.h"
#include "ObjectStore/ObjectStoreScheduler/ObjectSchedulerSettings.h"
#include "ObjectStore/ObjectStoreScheduler/ObjectStoreScheduler.h"
#include "TempDir.h"
#include "TestDeadline.h"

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

/// What the file store's node manager and the file-system observer saw,
/// shared with the test thread.
class Record {
 public:
  void Add(const std::string& call) {
    ThreadMutexLock lock(mutex_);
    calls_.push_back(call);
  }
  std::vector<std::string> Calls() {
    ThreadMutexLock lock(mutex_);
    return calls_;
  }
  int Count(const std::string& call) {
    ThreadMutexLock lock(mutex_);
    return static_cast<int>(std::count(calls_.begin(), calls_.end(), call));
  }

 private:
  ThreadMutex mutex_;
  std::vector<std::string> calls_ GUARDED_BY(mutex_);
};

/// The file store's side the cache calls: the real node manager of the
/// kelsum format over the metadata store, hosted in an actor of its own;
/// each call is recorded by name before it runs.
class FileNodeActor : public CallableActor<FileStore::FileNodeManagerBase> {
 public:
  FileNodeActor(ActorRef metaStore, std::shared_ptr<Record> record)
      : metaStore_(std::move(metaStore)), record_(std::move(record)) {}

  void OnStart() override {
    CallableActor::OnStart();
    FileNodeManager::Params params;
    params.nodeIndex = 5;
    params.fileMetadataKvHelper = files_.get();
    params.tieringDataBuilder =
        TieringDataBuilderFactory::Build({nullptr, KelsumVersion::V11, TodayProviderMode::Instrumented});
    manager_ = CreateFileNodeManager(KelsumVersion::V11, metaStore_, this, params);
  }
  void OnStop() override {
    manager_.reset();
    CallableActor::OnStop();
  }

  bool GetFileMetadata(const INodeId& id, FileMetadata* out) override {
    record_->Add("GetFileMetadata");
    return manager_->GetFileMetadata(id, out);
  }
  void Create(const FileId& id) override { manager_->Create(id); }
  void Delete(const FileId& id) override { manager_->Delete(id); }
  void CreateFromMetadata(const FileId& id, const FileMetadata& metadata,
                          const ObjectLayout::BasePointer& basePointer) override {
    manager_->CreateFromMetadata(id, metadata, basePointer);
  }
  void InvalidateCache(const VecINodeIds& ids) override {
    record_->Add("InvalidateCache");
    manager_->InvalidateCache(ids);
  }
  void UpdateLocalMetadata(const INodeId& id, const FileMetadataOperation& operation) override {
    record_->Add("UpdateLocalMetadata");
    manager_->UpdateLocalMetadata(id, operation);
  }
  void UpdateGlobalMetadata(const INodeId& id, const FileMetadataOperation& operation) override {
    record_->Add("UpdateGlobalMetadata");
    manager_->UpdateGlobalMetadata(id, operation);
  }
  void ClearLocalMetadata() override {
    record_->Add("ClearLocalMetadata");
    manager_->ClearLocalMetadata();
  }
  bool IsCached(const INodeId& id) override { return manager_->IsCached(id); }

 private:
  ActorRef metaStore_;
  std::shared_ptr<Record> record_;
  std::unique_ptr<FileMetadataKvHelperBase> files_ = FileMetadataKvHelper::Create(KelsumVersion::V11);
  std::unique_ptr<FileNodeManager> manager_;
};

/// Stands where the file-system actor listens to the cache: records what
/// reaches it.
class ObserverActor : public CallableActor<BlockStore::CacheObserver> {
 public:
  explicit ObserverActor(std::shared_ptr<Record> record) : record_(std::move(record)) {}
  void OnFileDirty(const FileId& /*id*/) override { record_->Add("OnFileDirty"); }
  void OnFileClean(const FileId& /*id*/) override { record_->Add("OnFileClean"); }
  void OnFileInvalidated(const FileId& /*id*/) override { record_->Add("OnFileInvalidated"); }
  void RepinAll() override { record_->Add("RepinAll"); }

 private:
  std::shared_ptr<Record> record_;
};

inline Config::SettingDefinitionList AdapterDefinitions() {
  Config::SettingDefinitionList definitions = Config::GetDataCacheSettings();
  for (const Config::SettingDefinition& definition : Config::GetClientObjectStoreSettings()) {
    definitions.push_back(definition);
  }
  // The file system's time-out, which bounds the cache's waits for pages.
  definitions.emplace_back("FileSystem", "IoTimeout", TupleElement(uint32_t{150}),
                           Config::SettingDefinition::Effect::AfterRestart, Config::SettingDefinition::Edit::Yes, 1,
                           "IO operation timeout in seconds.", "Seconds - integer between 1 and 3600.");
  return definitions;
}

class AdapterFixture : public config_test::ManagerFixture {
 protected:
  /// With `withScheduler` the object-store scheduler "ObjectScheduler" runs
  /// between the log store and the object store, and the cache follows its
  /// windows.
  explicit AdapterFixture(bool withScheduler = false) {
    SetUpProcess();
    ManagerSetup setup;
    setup.definitions = AdapterDefinitions();
    MakeManager(std::move(setup));
    // The blocks' metadata store: a real one over LMDB, which merges the
    // file store's metadata and the log store's root pointers of a node.
    lmdb_ = std::make_shared<LMDBStore>(std::make_shared<TupleComparator>(), LMDBStore::kDefaultEnvironmentFlags,
                                        nullptr);
    lmdb_->Open(dir_.Path() / "metadata", PersistentKeyStore::ResourcePolicy::Keep);
    MetaStoreParams metaParams;
    metaParams.keyStore = lmdb_;
    metaParams.nodeId = 0;
    metaParams.settings = std::make_shared<BasicSettings>();
    std::unique_ptr<MetaStoreActor> metaActor = CreateMetaStoreActorFromServerBuilder(metaParams);
    meta_ = system_.CreateActorOf(system_.GetDispatcher(), "Meta", [&metaActor] { return metaActor.release(); });
    objects_ = system_.CreateActorOf(system_.GetDispatcher(), "Objects", [] { return new MemObjectStore(kBucket); });
    ActorRef belowLog = objects_;
    if (withScheduler) {
      scheduler_ = system_.CreateActorOf(system_.GetDispatcher(), "ObjectScheduler", [this] {
        return new ObjectStoreScheduler(kBucket, "", objects_, manager_, nullptr,
                                        std::make_shared<ObjectStore::RetryOnlyRetriableErrors>(), 3600000, false,
                                        kBlockSize);
      });
      belowLog = scheduler_;
    }
    BlockStore::LogStoreParameters parameters;
    parameters.bucketName = kBucket;
    parameters.nodeId = 5;
    parameters.kelsumVersion = KelsumVersion::V11;
    log_ = system_.CreateActorOf(system_.GetDispatcher(), "LogStore",
                                 [objects = objects_, meta = meta_, manager = manager_, parameters] {
                                   return new BlockStore::LogStore(objects, meta, manager, parameters);
                                 });
    runner_ =
        system_.CreateActorOf(system_.GetDispatcher(), "Runner", [] { return new callable_test::RunnerActor(); });
  }

  ~AdapterFixture() override {
    if (adapter_ != nullptr) {
      system_.StopActor(adapter_, test_support::kDeadline);
    }
    system_.StopActor(log_, test_support::kDeadline);
    if (scheduler_ != nullptr) {
      system_.StopActor(scheduler_, test_support::kDeadline);
    }
    if (fileNodes_ != nullptr) {
      system_.StopActor(fileNodes_, test_support::kDeadline);
    }
    system_.StopActor(meta_, test_support::kDeadline);
  }

  /// Local settings of the group, given before the actor starts.
  void Configure(const std::string& name, uint32_t value) {
    SetLocal({Config::Setting(Config::FullSettingName("DataCache", name), value)});
  }
  void Configure(const std::string& name, const std::string& value) {
    SetLocal({Config::Setting(Config::FullSettingName("DataCache", name), value)});
  }

  /// The client directory; `clientRoot_` when a test shares one.
  boost::filesystem::path ClientRoot() const { return clientRoot_.empty() ? dir_.Path() : clientRoot_; }
  BlockStore::ClientDirectory Client() const { return {ClientRoot(), "k/1"}; }
  boost::filesystem::path CacheDirectory() const { return ClientRoot() / "k" / "1" / "cache"; }

  /// The actor over the log store, started with the policy; StartCache is
  /// the test's.
  void MakeAdapter(BlockStore::CacheResetPolicy policy = BlockStore::CacheResetPolicy::Keep,
                   bool requireCacheDirExists = false, const std::string& name = "DataCache") {
    adapter_ = system_.CreateActorOf(system_.GetDispatcher(), name, [this, policy, requireCacheDirExists] {
      return BlockStore::CreateCacheAdapter(log_, scheduler_, manager_, Client(), {}, policy, requireCacheDirExists)
          .release();
    });
  }
  void Start(ActorRef fileNodeManager = nullptr, ActorRefWeak observer = {}) {
    CallExternal(0, adapter_, &BlockStore::CacheControl::StartCache, std::move(fileNodeManager),
                 std::move(observer));
  }
  /// StartCache with the file store's node manager and an observer.
  /// Actor names end in `suffix`, for a second generation of them.
  void StartWithFileStore(const std::string& suffix = "") {
    fileNodes_ = system_.CreateActorOf(system_.GetDispatcher(), "FileNodes" + suffix,
                                       [this] { return new FileNodeActor(meta_, fileStoreCalls_); });
    observer_ = system_.CreateActorOf(system_.GetDispatcher(), "Observer" + suffix,
                                      [this] { return new ObserverActor(observerCalls_); });
    Start(fileNodes_, observer_);
  }
  /// The actor with a cache of 1 MiB whose client directory is `root`, on a
  /// disk far smaller than the 5 GiB the data file's growth leaves free, so
  /// the file stays at its first size; dirty pages wait an hour for their
  /// upload, a write for a page the file system's time-out, `ioTimeoutS`.
  /// Started with the file store, `file` made.
  void StartSmallCacheOn(const boost::filesystem::path& root, const FileId& file, uint32_t ioTimeoutS) {
    clientRoot_ = root;
    Configure("Size", 1u);
    Configure("PageIndexFlushInterval", 0u);
    Configure("UploadDelay", 3600000u);
    SetLocal({Config::Setting(Config::FullSettingName("FileSystem", "IoTimeout"), ioTimeoutS)});
    MakeAdapter();
    StartWithFileStore();
    CallExternal(0, fileNodes_, &FileStore::FileNodeManagerBase::Create, file);
    EnsureFile(file);
  }
  /// The file's metadata as the file store answers it; nullopt when none.
  std::optional<FileMetadata> Metadata(const FileId& file) {
    FileMetadata metadata;
    if (!CallExternal(0, fileNodes_, &FileStore::FileNodeManagerBase::GetFileMetadata, file, &metadata)) {
      return std::nullopt;
    }
    return metadata;
  }

  /// The file's node record, as the file system makes it before the first
  /// block is written; once per file. The write is bounded
  /// (FinishRunnerCall).
  void EnsureFile(const FileId& file, const char* sourceFile = __builtin_FILE(), int line = __builtin_LINE()) {
    Tuple value;
    value.AppendCompact(TupleElement::Empty())
        .AppendCompact(TupleElement::Empty())
        .AppendCompact(TupleElement(MakeFileMetadataTuple(FileMetadata{})));
    const Tuple key = helper_.MakeRootPointerKey(file);
    callable_test::FinishRunnerCall(
        MakeExternalCall(0, runner_, &callable_test::Runner::Run, std::function<void()>([&] {
                           AwaitingTupleKeyStore store(meta_, 0);
                           std::shared_ptr<TupleWriteBatch> batch = store.CreateWriteBatch();
                           batch->Put(key, value);
                           store.Commit(batch);
                         })),
        system_, runner_, sourceFile, line);
  }

  /// A put of blocks with the file's metadata change on the last one.
  static BlockStore::PutRequest MakePut(const FileId& file, const std::vector<std::string>& texts,
                                        uint32_t first = 0, uint64_t fileSize = 0) {
    BlockStore::PutRequest request;
    request.id = BlockStore::ExtendedObjectId(file);
    for (size_t i = 0; i < texts.size(); ++i) {
      request.blocks.push_back(MakeBlock(first + static_cast<uint32_t>(i), texts[i]));
    }
    FileMetadataOperation operation;
    operation.fileSize = fileSize;
    operation.blockSize = fileSize;
    request.blocks.back().SetMetadataAttribute(operation);
    return request;
  }

  /// A put of block `block` alone, the file ending with it; its text names
  /// the block, so that a read tells each block's bytes apart.
  static BlockStore::PutRequest NumberedPut(const FileId& file, uint32_t block) {
    return MakePut(file, {NumberedText(block)}, block, (block + 1) * kBlockSize);
  }
  static std::string NumberedText(uint32_t block) { return "block " + std::to_string(block); }
  /// Expects blocks [0, count) of `file`, read through `stage`, to hold what
  /// NumberedPut wrote into them.
  void ExpectNumberedBlocks(const ActorRef& stage, const FileId& file, uint32_t count) {
    const std::vector<BlockStore::Block> blocks = GetThrough(stage, file, count);
    ASSERT_EQ(blocks.size(), count);
    for (uint32_t block = 0; block < count; ++block) {
      EXPECT_EQ(TextOf(blocks[block]), NumberedText(block));
    }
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
  boost::filesystem::path clientRoot_;
  std::shared_ptr<LMDBStore> lmdb_;
  ActorRef meta_;
  std::shared_ptr<Record> fileStoreCalls_ = std::make_shared<Record>();
  std::shared_ptr<Record> observerCalls_ = std::make_shared<Record>();
  ActorRef fileNodes_;
  ActorRef observer_;
  ActorRef objects_;
  ActorRef scheduler_;
  ActorRef log_;
  ActorRef runner_;
  ActorRef adapter_;
  ObjectLayout::LayoutKvHelper helper_{NodeKvHelper::Create(KelsumVersion::V11)};
};

}  // namespace adapter_test
