// What the log store's tests share: the log store actor over a real object
// store (the in-memory store or the S3 store on s3rver) and a metadata-store
// actor on a real LMDB file, requests built from texts, and an independent
// reader of what the bucket and the metadata hold (objects parsed with the
// layout format, root pointers, GC markers).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <gtest/gtest.h>

#include "Actors/ActorCall.h"
#include "Actors/ActorEvent.h"
#include "Actors/CallAsync.h"
#include "Actors/CallableActor.h"
#include "AwaitingObjectStore.h"
#include "BlockStore/Common/BlockRequests.h"
#include "BlockStore/Interface/BlockStoreInvalidate.h"
#include "BlockStore/LogStore/Actor/LogStore.h"
#include "BlockStore/LogStore/Actor/LogStoreFactory.h"
#include "BlockStore/LogStore/ObjectName.h"
#include "BlockStore/LogStore/Writer/LayoutGCHelper.h"
#include "CallableTestSupport.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "Common/Tuple/TupleComparator.h"
#include "Common/Tuple/TupleElementIterator.h"
#include "Common/Utils/Settings.h"
#include "KeyStore/Common/AwaitingTupleKeyStore.h"
#include "Common/ExceptionWrapper.h"
#include "KeyStore/Common/ForwardingKeyStore.h"
#include "KeyStore/Common/KeyRangeQuery.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "LogStoreBackend.h"
#include "MetaStore/MetaStoreBuilder/MetaStoreActorFactory.h"
#include "Metadata/FileLayoutManager.h"
#include "Metadata/KvHelpers/KvParse.h"
#include "Metadata/KvHelpers/LayoutKvHelper.h"
#include "Metadata/KvHelpers/MetaKvHelper.h"
#include "Metadata/KvHelpers/NodeKvHelper.h"
#include "ObjectLayout/ObjectSerializer.h"
#include "ObjectStore/Common/ObjectStoreProviderConfig.h"
#include "ObjectStore/MemObjectStore/MemObjectStore.h"
#include "ObjectStore/S3Store/AwsSdkManager.h"
#include "ObjectStore/S3Store/S3Store.h"
#include "MetaStoreActors.h"
#include "S3rverPeer.h"
#include "TargetSettingsManager.h"
#include "TempDir.h"
#include "TestDeadline.h"

namespace logstore_test {

/// A store in front of `inner` that hands every object-store call on to it;
/// a test overrides the calls it holds up, fails or watches.
template <typename... Extra>
class ForwardingObjectStore : public CallableActor<ObjectStore, Extra...> {
 public:
  explicit ForwardingObjectStore(ActorRef inner) : inner_(std::move(inner)) {}

  void PutObject(const std::string& bucket, const std::string& key, MemRange data,
                 ObjectStoreRetryStrategy strategy) override {
    AwaitCall(*this, 0, inner_, &ObjectStore::PutObject, bucket, key, data, strategy);
  }
  MemRange GetObject(const std::string& bucket, const std::string& key, BasicMutableBuffer* buffer, uint64_t offset,
                     GetObjectOptions options) override {
    return AwaitCall(*this, 0, inner_, &ObjectStore::GetObject, bucket, key, buffer, offset, options);
  }
  ObjectStore::Type GetType() const override { return ObjectStore::Type::Memory; }
  std::string ConstructBucketName(std::string prefix, std::string kelsumId) const override {
    return prefix + kelsumId;
  }
  bool BucketExists(const std::string&, const std::string&) override { return true; }
  void CreateBucket(const std::string&, const std::string&) override {}
  void EmptyBucket(const std::string&) override {}
  void DeleteBucket(const std::string&, const std::string&) override {}
  ObjectInfo HeadObject(const std::string& bucket, const std::string& key) override {
    return AwaitCall(*this, 0, inner_, &ObjectStore::HeadObject, bucket, key);
  }
  void DeleteObject(const std::string& bucket, const std::string& key) override {
    AwaitCall(*this, 0, inner_, &ObjectStore::DeleteObject, bucket, key);
  }
  std::vector<ObjectInfo> ListObjects(const std::string& bucket, const std::string& prefix,
                                      ListObjectsContext* context) override {
    return AwaitCall(*this, 0, inner_, &ObjectStore::ListObjects, bucket, prefix, context);
  }

 protected:
  ActorRef inner_;
};

/// Holds every upload until the test lets it go, by arrival number.
class UploadGate {
 public:
  virtual ~UploadGate() = default;
  virtual int Parked() = 0;
  /// Lets upload `index` go on; with `fail` it fails instead.
  virtual void Release(int index, bool fail) = 0;
};

class GatedUploadStore final : public ForwardingObjectStore<UploadGate> {
 public:
  explicit GatedUploadStore(ActorRef inner) : ForwardingObjectStore(std::move(inner)) {}

  int Parked() override { return static_cast<int>(gates_.size()); }
  void Release(int index, bool fail) override {
    fail_[index] = fail;
    gates_.at(static_cast<size_t>(index))->Set();
  }

  void PutObject(const std::string& bucket, const std::string& key, MemRange data,
                 ObjectStoreRetryStrategy strategy) override {
    const int index = static_cast<int>(gates_.size());
    gates_.push_back(std::make_unique<ActorEvent>(this, false));
    gates_.back()->Await();
    if (fail_[index]) {
      ORVIK_THROW(ObjectStoreInaccessibleException(), "upload=", index);
    }
    AwaitCall(*this, 0, inner_, &ObjectStore::PutObject, bucket, key, data, strategy);
  }

 private:
  std::vector<std::unique_ptr<ActorEvent>> gates_;
  std::map<int, bool> fail_;
};

/// The metadata store's key store, whose writes fail while the test says so,
/// as a store that has no room left for them fails them.
class FailingWrites final : public ForwardingKeyStore<FailingWrites> {
 public:
  explicit FailingWrites(std::shared_ptr<KeyStore> store) : store_(std::move(store)) {}

  void SetFailing(bool failing) { failing_ = failing; }
  void Put(MemRange key, MemRange value) override {
    ThrowIfFailing();
    store_->Put(key, value);
  }
  void CommitWrites(std::shared_ptr<WriteBatch> batch) override {
    ThrowIfFailing();
    store_->CommitWrites(std::move(batch));
  }

 private:
  friend class ForwardingKeyStore<FailingWrites>;
  KeyStore& ForwardTarget() const { return *store_; }
  void ThrowIfFailing() const {
    if (failing_) {
      ORVIK_THROW(NotEnoughDiskSpaceException("No space left on device"));
    }
  }

  std::shared_ptr<KeyStore> store_;
  std::atomic<bool> failing_{false};
};

inline constexpr size_t kBlockSize = 4096;
inline constexpr uint32_t kNode = 9;

/// The kelsum context, key-stack version and block size of these tests,
/// set once for the program.
inline void SetUpProcess() {
  static const bool done = [] {
    GetKelsumContext() = KelsumContext(KelsumVersion::V11);
    CurrentKeyStackVersion() = MakeKeyStackVersion(KelsumVersion::V11);
    BlockStore::BlockBuffer::SetBlockDataSize(kBlockSize);
    return true;
  }();
  (void)done;
}

/// The S3 server of this test program, started on first use.
inline S3rverPeer& Peer() {
  static S3rverPeer* const peer = [] {
    AwsSdkManager::InitApi();
    return new S3rverPeer(ORVIK_S3RVER_LAUNCHER);
  }();
  return *peer;
}

/// A bucket name no other test of this program uses.
inline std::string UniqueBucket(const std::string& stem) {
  static std::atomic<int> next{0};
  return stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(++next);
}

inline BlockStore::Block MakeBlock(uint32_t index, const std::string& text) {
  return BlockStore::Block(index, BlockStore::BlockBuffer(text));
}

inline std::string TextOf(const BlockStore::Block& block) {
  return std::string(block.buffer.Data(), block.buffer.Size());
}

/// One object as the bucket holds it.
struct StoredObject {
  ObjectLayout::ObjectSerializer::LayoutDescriptors descriptors;
  uint32_t dataOffset = 0;
  std::string bytes;
};

/// What the stage above heard, taken out, one line per call.
class HeardProbe {
 public:
  virtual ~HeardProbe() = default;
  virtual std::vector<std::string> Heard() = 0;
};

/// The stage above, as far as invalidations go.
class InvalidationRecorder final : public CallableActor<BlockStore::BlockStoreInvalidate, HeardProbe> {
 public:
  void InvalidateRange(const FileId& id, BlockStore::BlockInterval interval, bool rangeOnly) override {
    heard_.push_back(id.ToString() + " [" + std::to_string(interval.first) + "," + std::to_string(interval.end) +
                     ") " + (rangeOnly ? "deleted" : "put"));
  }
  std::vector<std::string> Heard() override { return std::move(heard_); }

 private:
  std::vector<std::string> heard_;
};

class LogStoreFixture : public callable_test::SystemFixture {
 protected:
  static constexpr const char* kBucket = "b";

  LogStoreFixture() { SetUpProcess(); }
  /// The log stores stop first, as the client stops them: their stop still
  /// deregisters at the metadata store.
  ~LogStoreFixture() override {
    for (const ActorRef& log : logs_) {
      system_.StopActor(log, test_support::kDeadline);
    }
    system_.Stop(test_support::kDeadline);
  }

  /// The metadata store on LMDB in `directory`.
  void StartMetaStore(const boost::filesystem::path& directory) {
    lmdb_ = StoreActorsTest::OpenTupleLmdb(directory);
    StartMetaStoreOver(lmdb_);
  }
  /// The metadata store over `keyStore`.
  void StartMetaStoreOver(std::shared_ptr<KeyStore> keyStore) {
    meta_ = StoreActorsTest::StartHubStore(system_, std::move(keyStore), "Meta");
    manager_ = CreateFileLayoutManager(meta_, 0, helper_, KelsumVersion::V11);
  }

  void StartMemoryStore() {
    objects_ = system_.CreateActorOf(system_.GetDispatcher(), "Objects", [] { return new MemObjectStore(kBucket); });
  }

  /// The S3 store on the server at `endpoint`, over `bucket`, which it
  /// creates when asked to.
  void StartS3Store(const std::string& endpoint, const std::string& bucket, bool create) {
    AwsSdkManager::InitApi();
    const ObjectStoreConnectionParams params = {{"provider", "aws"},
                                                {"region", "us-east-1"},
                                                {"endpoint", endpoint},
                                                {"protocol", "http"},
                                                {"accessKeyId", S3rverPeer::kAccessKeyId},
                                                {"secretKey", S3rverPeer::kSecretKey}};
    objects_ = system_.CreateActorOf(system_.GetDispatcher(), "Objects",
                                     MakeS3StoreBuilder(ObjectStoreProviderConfig(params), {16, 16},
                                                        StorageClass::Standard, std::nullopt, false, {}));
    bucket_ = bucket;
    if (create) {
      CallExternal(0, objects_, &ObjectStore::CreateBucket, bucket_, std::string());
    }
  }

  /// The configuration manager over `settings_`, made once.
  void EnsureConfigManager() {
    if (config_ == nullptr) {
      config_ = system_.CreateActorOf(system_.GetDispatcher(), "Config",
                                      [settings = settings_] { return new TargetSettingsManager(settings); });
    }
  }

  /// The log store the client builds over `downstream` (the object store,
  /// or the scheduler when there is one) and the metadata store, with a
  /// cache of its own. The kelsum's settings name `bucket_` and `prefix_`
  /// unless the test has set them. A log store running already stops
  /// first, as at a restart of the client.
  void StartLogStore(ActorRef downstream, ActorRef scheduler = {}) {
    EnsureConfigManager();
    settings_->AddMissing(Config::Setting("KelsumConfig.bucketName", bucket_));
    if (!prefix_.empty()) {
      settings_->AddMissing(Config::Setting("KelsumConfig.objectPrefix", prefix_));
    }
    if (log_ != nullptr) {
      system_.StopActor(log_, test_support::kDeadline);
      std::erase(logs_, log_);
    }
    BlockStore::LogStoreLinks links;
    links.scheduler = std::move(scheduler);
    links.objectStore = std::move(downstream);
    links.metaStore = meta_;
    links.configManager = config_;
    log_ = BlockStore::CreateLogStore(system_, links, kNode, KelsumVersion::V11,
                                      BlockStore::ExtendedObjectId::kNoSnapshot);
    logs_.push_back(log_);
    // Messages that arrive during the start wait until it has finished; a
    // round trip waits the start out.
    CallExternal(0, log_, &BlockStore::LogStoreControl::GetPerformance);
  }

  void Start() {
    StartMetaStore(dir_.Path() / "meta");
    StartMemoryStore();
    StartLogStore(objects_);
  }

  /// The file's node metadata record, as the file system makes it before
  /// the first block is written; once per file.
  void EnsureFile(const FileId& file, const char* at = __builtin_FILE(), int line = __builtin_LINE()) {
    files_.Ensure(meta_, file,
                  [this, at, line](std::function<void()> work) { RunInActor(std::move(work), 0, at, line); });
  }

  std::vector<BlockStore::BlockVersion> Put(const FileId& file, std::vector<BlockStore::Block> blocks,
                                            const char* at = __builtin_FILE(), int line = __builtin_LINE()) {
    EnsureFile(file, at, line);
    return logstore_backend::PutBlocks(log_, file, std::move(blocks));
  }
  std::vector<BlockStore::BlockVersion> Put(const FileId& file, uint32_t index, const std::string& text,
                                            const char* at = __builtin_FILE(), int line = __builtin_LINE()) {
    std::vector<BlockStore::Block> blocks;
    blocks.push_back(MakeBlock(index, text));
    return Put(file, std::move(blocks), at, line);
  }
  /// Cuts the file after `blocks` blocks (an empty boundary block).
  void Truncate(const FileId& file, uint32_t blocks, const char* at = __builtin_FILE(),
                int line = __builtin_LINE()) {
    EnsureFile(file, at, line);
    BlockStore::TruncateRequest request;
    request.id = BlockStore::ExtendedObjectId(file);
    request.blocks.push_back(BlockStore::Block(blocks, BlockStore::BlockBuffer()));
    CallExternal(0, log_, &BlockStore::BlockStoreBase::Truncate, &request);
  }
  void Delete(const FileId& file) { CallExternal(0, log_, &BlockStore::BlockStoreBase::Delete, file); }

  /// Block index -> text of the blocks [0, end) the file holds.
  std::map<uint32_t, std::string> Read(const FileId& file, uint32_t end) {
    return logstore_backend::ReadBlocks(log_, file, end);
  }

  ObjectLayout::Pointer Root(const FileId& file, const char* at = __builtin_FILE(), int line = __builtin_LINE()) {
    ObjectLayout::Pointer root;
    RunInActor([&] { root = manager_->GetLayoutRoot(file, kNoSnapshotId); }, 0, at, line);
    return root;
  }

  /// The keys of the bucket.
  std::vector<std::string> ListKeys() { return logstore_backend::BucketKeys(objects_, bucket_); }

  std::string ReadBytes(const std::string& key) {
    const ObjectInfo info = CallExternal(0, objects_, &ObjectStore::HeadObject, bucket_, key);
    MutableBuffer buffer(info.size);
    const MemRange read = CallExternal(0, objects_, &ObjectStore::GetObject, bucket_, key,
                                       static_cast<BasicMutableBuffer*>(&buffer), uint64_t{0}, GetObjectOptions{});
    return std::string(read.Data(), read.Size());
  }

  StoredObject ReadStored(const boost::uuids::uuid& physId) {
    StoredObject object;
    object.bytes = ReadBytes(BlockStore::MakeObjectName(physId, prefix_));
    const MemRange range(object.bytes.data(), object.bytes.size());
    ObjectLayout::ObjectSerializer::ObjectHeader header;
    ObjectLayout::ObjectSerializer::Deserialize(range, &header, 0);
    object.dataOffset = header.dataOffset;
    ObjectLayout::ObjectSerializer::Deserialize(ObjectLayout::SerializationContext::CreateCurrent(), range,
                                                &object.descriptors, 0);
    return object;
  }

  /// Every object the layout under `root` references, read independently of
  /// the log store's own readers.
  void CollectReachable(const ObjectLayout::Pointer& root, std::set<boost::uuids::uuid>* reachable) {
    if (root.type != ObjectLayout::Pointer::Data && root.type != ObjectLayout::Pointer::Descriptor) {
      return;
    }
    reachable->insert(root.physId);
    if (root.type == ObjectLayout::Pointer::Data) {
      return;
    }
    const StoredObject object = ReadStored(root.physId);
    ASSERT_LT(root.descr.index, object.descriptors.size());
    for (const ObjectLayout::Pointer& pointer : object.descriptors[root.descr.index].Pointers()) {
      CollectReachable(pointer, reachable);
    }
  }

  struct Marker {
    FileId file;
    /// A data pointer's marker; else a descriptor's.
    bool data = false;
  };

  /// physId -> the GC markers naming it.
  std::multimap<boost::uuids::uuid, Marker> Markers(const char* at = __builtin_FILE(), int line = __builtin_LINE()) {
    std::multimap<boost::uuids::uuid, Marker> markers;
    Tuple prefix;
    prefix.AppendCompact(TupleElement(uint8_t{1}));
    const MutableBufferPair range = KvPrefixRange(prefix);
    RunInActor(
        [&] {
          AwaitingTupleKeyStore store(meta_, 0);
          for (auto found = store.GetIterator(
                   KeyRangeQuery(TupleRange(range.first.GetRange(), range.second.GetRange()), kNoSnapshotId));
               found->IsValid(); found->MoveNext()) {
            TupleElementIterator elements(found->GetKey());
            elements.Next();
            const FileId file(elements.Get().GetVersion());
            elements.Next();
            elements.Next();
            const boost::uuids::uuid physId = elements.Get().GetUuid();
            elements.Next();
            markers.emplace(physId, Marker{file, elements.Get().GetUInt8() == 0});
          }
        },
        0, at, line);
    return markers;
  }

  /// A context for the collection, over the object store and the metadata
  /// store, run by the caller inside a resumable call.
  BlockStore::Layout::ManagerContext CollectionContext(AwaitingObjectStore* accessor) {
    BlockStore::Layout::ManagerContext context;
    context.opId = ++opId_;
    context.bucketName = bucket_;
    context.objectPrefix = prefix_;
    context.logger = &logger_;
    context.descriptorCache = &cache_;
    context.objectStore = accessor;
    context.fileLayoutManager = manager_.get();
    context.nodeId = kNode;
    context.performance = &performance_;
    return context;
  }

  TempDir dir_;
  std::shared_ptr<LMDBStore> lmdb_;
  ActorRef meta_;
  ActorRef objects_;
  ActorRef log_;
  /// Every log store started, in start order.
  std::vector<ActorRef> logs_;
  std::shared_ptr<TargetSettings> settings_ = std::make_shared<TargetSettings>();
  ActorRef config_;
  std::string bucket_ = kBucket;
  std::string prefix_;
  ObjectLayout::LayoutKvHelper helper_{NodeKvHelper::Create(KelsumVersion::V11)};
  std::unique_ptr<FileLayoutManagerBase> manager_;
  Logger logger_{"LogStoreTest"};
  BlockStore::DescriptorCache cache_{BlockStore::kDescriptorCacheCapacity};
  BlockStore::LogStorePerformance performance_;
  uint64_t opId_ = 0;
  logstore_backend::FileRecords files_;
};

/// A log store over the memory store whose uploads wait at a gate
/// (`UploadGate`, through `gate_`) until the test lets each go.
class GatedLogStoreFixture : public LogStoreFixture {
 protected:
  void SetUp() override {
    StartMetaStore(dir_.Path() / "meta");
    StartMemoryStore();
    gate_ =
        system_.CreateActorOf(system_.GetDispatcher(), "Gate", [this] { return new GatedUploadStore(objects_); });
    StartLogStore(gate_);
  }

  ActorRef gate_;
};

}  // namespace logstore_test
