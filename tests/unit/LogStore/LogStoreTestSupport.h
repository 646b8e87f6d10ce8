// What the log store's layout tests share: the object store at the end of
// the chain as an actor (the in-memory store, or the S3 store against the
// S3 server of the tests), reached through an object-store face that sends
// every read and write as a method call to that actor; the client's metadata
// store on a real LMDB file with the file-layout manager of the newest
// format over it; and the writing of layout objects as the writers lay them
// out, so that a test can build a file's block tree in the bucket.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <gtest/gtest.h>

#include "Actors/ActorCall.h"
#include "BlockStore/Common/BlockBuffer.h"
#include "BlockStore/LogStore/LayoutManagerContext.h"
#include "BlockStore/LogStore/ObjectName.h"
#include "CallableTestSupport.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "Common/Logging/Logger.h"
#include "Metadata/FileLayoutManager.h"
#include "Common/Tuple/Tuple.h"
#include "Common/Tuple/TupleElement.h"
#include "Metadata/KvHelpers/LayoutKvHelper.h"
#include "Metadata/KvHelpers/MetaKvHelper.h"
#include "MetadataTestSupport.h"
#include "ObjectLayout/ObjectSerializer.h"
#include "ObjectStore/Common/ObjectStoreProviderConfig.h"
#include "ObjectStore/MemObjectStore/MemObjectStore.h"
#include "ObjectStore/ObjectStoreScheduler/ObjectSchedulerSettings.h"
#include "ObjectStore/ObjectStoreScheduler/ObjectStoreScheduler.h"
#include "ObjectStore/S3Store/AwsSdkManager.h"
#include "ObjectStore/S3Store/S3Store.h"
#include "S3rverPeer.h"
#include "SchedulerSettingsActor.h"

namespace logstore_test {

/// Every call a method call to the store actor: awaited inside a resumable
/// actor's call, blocking outside one.
class ActorStoreAccessor final : public ObjectStoreAccessor {
 public:
  explicit ActorStoreAccessor(ActorRef store) : store_(std::move(store)) {}

  MemRange GetObject(const std::string& bucket, const std::string& key, BasicMutableBuffer* destination,
                     uint64_t offset, GetObjectOptions options) override {
    ++gets;
    return SyncCall(0, store_, &ObjectStore::GetObject, bucket, key, destination, offset, options);
  }
  void PutObject(const std::string& bucket, const std::string& key, MemRange bytes,
                 ObjectStoreRetryStrategy strategy) override {
    SyncCall(0, store_, &ObjectStore::PutObject, bucket, key, bytes, strategy);
  }

  std::atomic<int> gets{0};

 private:
  ActorRef store_;
};

/// The chain below the log store: a store alone, or the in-memory store
/// behind the object-store scheduler, as the kelsum client assembles it.
enum class StoreKind { Memory, S3, SchedulerOverMemory };

inline std::string KindName(const testing::TestParamInfo<StoreKind>& info) {
  switch (info.param) {
    case StoreKind::Memory:
      return "Memory";
    case StoreKind::S3:
      return "S3rver";
    default:
      return "SchedulerOverMemory";
  }
}

/// The test program's S3 server, started on first use.
inline S3rverPeer& Peer() {
  // An object, not a leaked pointer: the server and its directory go with
  // the test program.
  static const bool sdkReady = (AwsSdkManager::InitApi(), true);
  static S3rverPeer peer(ORVIK_S3RVER_LAUNCHER);
  (void)sdkReady;
  return peer;
}

inline std::string UniqueBucket() {
  static std::atomic<int> next{0};
  return "layout-" + std::to_string(::getpid()) + "-" + std::to_string(++next);
}

/// A store actor of the given kind with a fresh bucket, the metadata store,
/// the layout manager and a context over them. Layout objects are written in
/// layout 3 (kelsum version 11, wide versions).
class LayoutFixture : public callable_test::SystemFixture, public testing::WithParamInterface<StoreKind> {
 protected:
  LayoutFixture()
      : nodes_(NodeKvHelper::Create(KelsumVersion::V11)),
        layoutHelper_(nodes_),
        manager_(
            shared_, [](const KeyRangeQuery&) { return std::unique_ptr<IteratorBase<ConstTuple>>(); },
            layoutHelper_),
        savedKelsum_(GetKelsumContext()),
        savedKeyStack_(CurrentKeyStackVersion().load()) {
    GetKelsumContext() = KelsumContext(KelsumVersion::V11);
    CurrentKeyStackVersion() = KeyStackV3;
    BlockStore::BlockBuffer::SetBlockDataSize(4096);
  }

  ~LayoutFixture() override {
    BlockStore::BlockBuffer::ReleasePooledBuffers();
    GetKelsumContext() = savedKelsum_;
    CurrentKeyStackVersion() = savedKeyStack_;
  }

  void SetUp() override {
    if (GetParam() == StoreKind::S3) {
      ASSERT_TRUE(Peer().Ready()) << "The S3 server did not start: run ./dev deps";
      store_ = system_.CreateActorOf(
          system_.GetDispatcher(), "S3Store",
          MakeS3StoreBuilder(ObjectStoreProviderConfig({{"provider", "aws"},
                                                        {"region", "us-east-1"},
                                                        {"endpoint", Peer().Endpoint()},
                                                        {"protocol", "http"},
                                                        {"accessKeyId", S3rverPeer::kAccessKeyId},
                                                        {"secretKey", S3rverPeer::kSecretKey}}),
                             {16, 16}, StorageClass::Standard, std::nullopt, false));
      CallExternal(0, store_, &ObjectStore::CreateBucket, bucket_, std::string());
    } else {
      store_ = system_.CreateActorOf(system_.GetDispatcher(), "MemStore",
                                     [bucket = bucket_] { return new MemObjectStore(bucket); });
    }
    if (GetParam() == StoreKind::SchedulerOverMemory) {
      settings_ =
          system_.CreateActorOf(system_.GetDispatcher(), "Settings", [] { return new SchedulerSettingsActor({}); });
      // No pings while a test runs: an hour between them.
      store_ = system_.CreateActorOf(system_.GetDispatcher(), "ObjectScheduler", [this] {
        return new ObjectStoreScheduler(bucket_, "kelsum", store_, settings_, nullptr,
                                        std::make_shared<ObjectStore::RetryOnlyRetriableErrors>(), 3600000, true,
                                        4096);
      });
    }
    accessor_ = std::make_unique<ActorStoreAccessor>(store_);
    context_.opId = 17;
    context_.bucketName = bucket_;
    context_.objectPrefix = "kelsum";
    context_.logger = &logger_;
    context_.descriptorCache = &cache_;
    context_.objectStore = accessor_.get();
    context_.fileLayoutManager = &manager_;
    context_.nodeId = 7;
    context_.performance = &performance_;
  }

  /// Serialises the descriptors and the block bytes into one object under a
  /// fresh id and stores it; answers the id and, through `dataOffset`, where
  /// its data region starts.
  boost::uuids::uuid PutObject(const ObjectLayout::ObjectSerializer::LayoutDescriptors& descriptors,
                               const std::vector<std::string>& blocks = {}, uint32_t* dataOffset = nullptr) {
    std::vector<MemRange> bytes;
    for (const std::string& block : blocks) {
      bytes.emplace_back(block.data(), block.size());
    }
    MutableBuffer object;
    uint32_t offset = 0;
    ObjectLayout::ObjectSerializer::Serialize(ObjectLayout::SerializationContext(KelsumVersion::V11), descriptors,
                                              bytes, &object, 0, &offset);
    if (dataOffset != nullptr) {
      *dataOffset = offset;
    }
    const boost::uuids::uuid id = random_();
    PutRaw(id, object.GetRange());
    return id;
  }

  /// The file's metadata record as the file system creates it (no layout
  /// yet, no external metadata), so that the layout manager can set and
  /// read its root.
  void CreateFile(const FileId& file, uint64_t size) {
    Tuple value;
    value.AppendCompact(TupleElement::Empty()).AppendCompact(TupleElement::Empty());
    value.AppendCompact(TupleElement(MakeFileMetadataTuple(FileMetadata{size, 1, 2, {}})));
    auto batch = metaStore_.Store().CreateWriteBatch();
    batch->Put(layoutHelper_.MakeRootPointerKey(file), value);
    metaStore_.Store().Commit(batch);
  }

  void PutRaw(const boost::uuids::uuid& id, MemRange bytes) {
    accessor_->PutObject(bucket_, BlockStore::MakeObjectName(id, context_.objectPrefix), bytes,
                         ObjectStoreRetryStrategy::NoRetry);
  }

  std::string bucket_ = UniqueBucket();
  ActorRef settings_;
  /// The top of the chain.
  ActorRef store_;
  std::unique_ptr<ActorStoreAccessor> accessor_;
  Logger logger_{"LogStore"};
  BlockStore::DescriptorCache cache_{BlockStore::kDescriptorCacheCapacity};
  BlockStore::LogStorePerformance performance_;
  MetadataTest::MetadataTestStore metaStore_;
  std::shared_ptr<TupleKeyStore> shared_{&metaStore_.Store(), [](TupleKeyStore*) {}};
  std::shared_ptr<const NodeKvHelper> nodes_;
  ObjectLayout::LayoutKvHelper layoutHelper_;
  FileLayoutManager manager_;
  BlockStore::Layout::ManagerContext context_;
  boost::uuids::random_generator random_;

 private:
  KelsumContext savedKelsum_;
  KeyStackVersion savedKeyStack_;
};

}  // namespace logstore_test
