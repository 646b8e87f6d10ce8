// A kelsum of format 3 through the log stores of two clients, each built as
// the client builds it over an S3 store on s3rver (one bucket) and a
// metadata store of its own that syncs with the hub for tests: what one
// client writes, overwrites and truncates the other reads after a sync,
// every object in the bucket is reachable from the file's root or found by
// the collection that starts from the GC markers (which in this format name
// objects, not pointers), and concurrent writes of one file settle by the
// format's layout conflict strategy, which the log store itself serves.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/uuid/string_generator.hpp>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "BlockStore/LogStore/Actor/LogStore.h"
#include "BlockStore/LogStore/Actor/LogStoreFactory.h"
#include "BlockStore/LogStore/ObjectName.h"
#include "BlockStore/LogStore/Writer/LayoutGCHelper.h"
#include "CallableTestSupport.h"
#include "KeyStore/Common/AwaitingTupleKeyStore.h"
#include "KeyStore/Common/KeyRangeQuery.h"
#include "LogCapture.h"
#include "LogStoreTestSupport.h"
#include "MetaStore/Interface/SynchronizerControl.h"
#include "Common/Tuple/TupleComparator.h"
#include "KeyStore/MemKeyStore/MemKeyStore.h"
#include "Metadata/V3/FileLayoutManager.h"
#include "Metadata/KvHelpers/V3/LayoutKvHelper.h"
#include "ObjectLayout/ObjectSerializer.h"
#include "TargetSettingsManager.h"
#include "unit/Metadata/HubClients.h"
#include "unit/MetadataKvHelpers/KvTestSupport.h"
#include "TestDeadline.h"

namespace {

using ObjectLayout::Pointer;

const FileId kFile(4000, 1);

std::map<uint32_t, std::string> Blocks(std::initializer_list<std::pair<const uint32_t, std::string>> blocks) {
  return std::map<uint32_t, std::string>(blocks);
}

/// One client: its metadata store at the hub, and in an actor system of
/// its own the S3 store, the configuration manager and the log store.
class Client {
 public:
  Client(FsProcsTest::HubClients& hub, NodeId node, const std::string& bucket, bool createBucket)
      : meta_(hub.AddClient(node)), keys_(meta_, 0) {
    const ObjectStoreConnectionParams params = {{"provider", "aws"},
                                                {"region", "us-east-1"},
                                                {"endpoint", logstore_test::Peer().Endpoint()},
                                                {"protocol", "http"},
                                                {"accessKeyId", S3rverPeer::kAccessKeyId},
                                                {"secretKey", S3rverPeer::kSecretKey}};
    objects_ = system_.CreateActorOf(system_.GetDispatcher(), "Objects",
                                     MakeS3StoreBuilder(ObjectStoreProviderConfig(params), {16, 16},
                                                        StorageClass::Standard, std::nullopt, false, {}));
    if (createBucket) {
      CallExternal(0, objects_, &ObjectStore::CreateBucket, bucket, std::string());
    }
    bucket_ = bucket;
    auto settings = std::make_shared<TargetSettings>();
    settings->Set({Config::Setting("KelsumConfig.bucketName", bucket)});
    config_ = system_.CreateActorOf(system_.GetDispatcher(), "Config",
                                    [settings] { return new TargetSettingsManager(settings); });
    BlockStore::LogStoreLinks links;
    links.objectStore = objects_;
    links.metaStore = meta_;
    links.configManager = config_;
    log_ = BlockStore::CreateLogStore(system_, links, node, KelsumVersion::V3,
                                      BlockStore::ExtendedObjectId::kNoSnapshot);
    // A round trip waits the start out.
    CallExternal(0, log_, &BlockStore::LogStoreControl::GetPerformance);
    above_ = system_.CreateActorOf(system_.GetDispatcher(), "Above",
                                   [] { return new logstore_test::InvalidationRecorder(); });
    CallExternal(0, log_, &BlockStore::InvalidationSource::SetInvalidationObserver, ActorRefWeak(above_));
  }
  ~Client() {
    // The log store deregisters at the metadata store while both still run.
    system_.StopActor(log_, test_support::kDeadline);
    system_.Stop(test_support::kDeadline);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void Put(const FileId& file, uint32_t index, const std::string& text) {
    BlockStore::PutRequest request;
    request.id = BlockStore::ExtendedObjectId(file);
    request.blocks.push_back(logstore_test::MakeBlock(index, text));
    CallExternal(0, log_, &BlockStore::BlockStoreBase::Put, &request);
  }
  /// Cuts the file after `blocks` blocks.
  void Truncate(const FileId& file, uint32_t blocks) {
    BlockStore::TruncateRequest request;
    request.id = BlockStore::ExtendedObjectId(file);
    request.blocks.push_back(BlockStore::Block(blocks, BlockStore::BlockBuffer()));
    CallExternal(0, log_, &BlockStore::BlockStoreBase::Truncate, &request);
  }
  std::map<uint32_t, std::string> Read(const FileId& file, uint32_t end) {
    BlockStore::GetRequest request;
    request.id = BlockStore::ExtendedObjectId(file);
    request.interval = {0, end};
    std::map<uint32_t, std::string> blocks;
    for (const BlockStore::Block& block : CallExternal(0, log_, &BlockStore::BlockStoreBase::Get, &request)) {
      blocks[block.index] = logstore_test::TextOf(block);
    }
    return blocks;
  }
  /// Pushes this client's changes to the hub and takes the hub's.
  void Synchronize() { CallExternal(0, meta_, &SynchronizerControl::Synchronize); }
  /// What the stage above heard from the log store since the last call. The
  /// metadata store tells the log store of the changes a sync took before
  /// the sync answers, and the log store tells the stage above before it
  /// answers the next call: two round trips at the same priority see it all.
  std::vector<std::string> Heard() {
    CallExternal(0, log_, &BlockStore::LogStoreControl::GetPerformance);
    return CallExternal(0, above_, &logstore_test::HeardProbe::Heard);
  }
  void Delete(const FileId& file) { CallExternal(0, log_, &BlockStore::BlockStoreBase::Delete, file); }

  /// The file's root as this client's metadata store holds it.
  Pointer Root(const FileId& file) {
    const Tuple key = layouts_.MakeRootPointerKey(file);
    auto found = keys_.GetIterator(KeyRangeQuery(TupleRange(key.GetRange(), key.GetRange()), kNoSnapshotId));
    if (!found->IsValid()) {
      return Pointer();
    }
    return layouts_.ParseRootPointer(found->GetValue()).value_or(Pointer());
  }
  /// The objects named by GC markers in this client's metadata store, each
  /// with whether the marker is a data pointer's.
  std::map<boost::uuids::uuid, bool> Marked() {
    Tuple prefix;
    prefix.AppendCompact(TupleElement(ObjectLayout::V3::LayoutKvHelper::kLayoutSpace))
        .AppendCompact(TupleElement(ObjectLayout::V3::LayoutKvHelper::kGcMarker));
    const MutableBufferPair range = KvPrefixRange(prefix);
    std::map<boost::uuids::uuid, bool> marked;
    for (auto found = keys_.GetIterator(
             KeyRangeQuery(TupleRange(range.first.GetRange(), range.second.GetRange()), kNoSnapshotId));
         found->IsValid(); found->MoveNext()) {
      marked[ConstTuple(found->GetKey()).Get(2).GetUuid()] =
          ConstTuple(found->GetValue()).Get(0).GetUInt8() == Pointer::Data;
    }
    return marked;
  }
  /// The objects the collection names, started from every marker, run
  /// without the log store over this client's stores.
  std::set<boost::uuids::uuid> Collect(const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    const std::map<boost::uuids::uuid, bool> markers = Marked();
    std::set<boost::uuids::uuid> named;
    ActorRef runner =
        system_.CreateActorOf(system_.GetDispatcher(), "Collector", [] { return new callable_test::RunnerActor(); });
    const std::function<void()> work = [&] {
      AwaitingObjectStore accessor(objects_);
      // The client's store keeps no snapshots of this format; the snapshot
      // layer's records are an empty store of their own.
      const auto snapshots = std::make_shared<MemKeyStore>(std::make_shared<TupleComparator>());
      V3::FileLayoutManager manager(
          std::make_shared<AwaitingTupleKeyStore>(meta_, 0), {}, layouts_,
          [snapshots](const KeyRange& range) { return snapshots->GetIterator(range, nullptr); });
      for (const auto& [physId, data] : markers) {
        BlockStore::Layout::ManagerContext context;
        context.opId = ++opId_;
        context.bucketName = bucket_;
        context.logger = &logger_;
        context.descriptorCache = &cache_;
        context.objectStore = &accessor;
        context.fileLayoutManager = &manager;
        context.performance = &performance_;
        const BlockStore::CandidateObjectCollection candidates =
            data ? BlockStore::LayoutGCHelper::GetReclaimCandidatesForBlockObject(physId, &context)
                 : BlockStore::LayoutGCHelper::GetReclaimCandidatesForDescriptorObject(physId, &context);
        for (const BlockStore::CandidateObject& candidate : candidates) {
          named.insert(candidate.physId);
        }
      }
    };
    callable_test::FinishRunnerCall(MakeExternalCall(0, runner, &callable_test::Runner::Run, work), system_, runner,
                                    file, line);
    system_.StopActor(runner, test_support::kDeadline);
    return named;
  }
  void DeleteObject(const boost::uuids::uuid& physId) {
    CallExternal(0, objects_, &ObjectStore::DeleteObject, bucket_, BlockStore::MakeObjectName(physId, ""));
  }

  /// The physical ids of the bucket's objects.
  std::set<boost::uuids::uuid> Stored() {
    std::set<boost::uuids::uuid> stored;
    ListObjectsContext context;
    do {
      for (const ObjectInfo& info :
           CallExternal(0, objects_, &ObjectStore::ListObjects, bucket_, std::string(), &context)) {
        stored.insert(boost::uuids::string_generator()(info.key));
      }
    } while (context.truncated);
    return stored;
  }
  /// Every object the layout under `root` references, read from the bucket
  /// with the layout format alone.
  void CollectReachable(const Pointer& root, std::set<boost::uuids::uuid>* reachable) {
    if (root.type != Pointer::Data && root.type != Pointer::Descriptor) {
      return;
    }
    reachable->insert(root.physId);
    if (root.type == Pointer::Data) {
      return;
    }
    const std::string key = BlockStore::MakeObjectName(root.physId, "");
    const ObjectInfo info = CallExternal(0, objects_, &ObjectStore::HeadObject, bucket_, key);
    MutableBuffer buffer(info.size);
    const MemRange read = CallExternal(0, objects_, &ObjectStore::GetObject, bucket_, key,
                                       static_cast<BasicMutableBuffer*>(&buffer), uint64_t{0}, GetObjectOptions{});
    ObjectLayout::ObjectSerializer::LayoutDescriptors descriptors;
    ObjectLayout::ObjectSerializer::Deserialize(ObjectLayout::SerializationContext(KelsumVersion::V3), read,
                                                &descriptors, 0);
    ASSERT_LT(root.descr.index, descriptors.size());
    for (const Pointer& pointer : descriptors[root.descr.index].Pointers()) {
      CollectReachable(pointer, reachable);
    }
  }

 private:
  ActorRef meta_;
  BlockingTupleKeyStore keys_;
  ObjectLayout::V3::LayoutKvHelper layouts_;
  ActorSystem system_{std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(2)};
  ActorRef objects_;
  ActorRef config_;
  ActorRef log_;
  ActorRef above_;
  std::string bucket_;
  // The collection's, on its runner's turn only.
  Logger logger_{"LogStoreFormat3HubTest"};
  BlockStore::DescriptorCache cache_{BlockStore::kDescriptorCacheCapacity};
  BlockStore::LogStorePerformance performance_;
  uint64_t opId_ = 0;
};

class LogStoreFormat3HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(logstore_test::Peer().Ready()) << "The S3 server did not start: run ./dev deps";
    a_ = std::make_unique<Client>(hub_, 1, bucket_, true);
    b_ = std::make_unique<Client>(hub_, 2, bucket_, false);
  }
  void TearDown() override {
    b_.reset();
    a_.reset();
  }

  /// Every object the file's root reaches in `client` is stored, and every
  /// other one is named by the collection, which names no reachable one.
  /// Deleting what it names changes nothing `client` reads.
  void ExpectEveryObjectReachableOrCollected(Client& client, const std::map<uint32_t, std::string>& content) {
    std::set<boost::uuids::uuid> reachable;
    client.CollectReachable(client.Root(kFile), &reachable);
    const std::set<boost::uuids::uuid> stored = client.Stored();
    const std::set<boost::uuids::uuid> named = client.Collect();
    EXPECT_FALSE(named.empty()) << "the changes leave garbage behind";
    for (const boost::uuids::uuid& id : reachable) {
      EXPECT_EQ(stored.count(id), 1u) << "a referenced object is missing: " << id;
      EXPECT_EQ(named.count(id), 0u) << "the collection names a referenced object: " << id;
    }
    for (const boost::uuids::uuid& id : stored) {
      if (reachable.count(id) == 0) {
        EXPECT_EQ(named.count(id), 1u) << "an unreferenced object is never collected: " << id;
      }
    }
    for (const boost::uuids::uuid& id : named) {
      client.DeleteObject(id);
    }
    EXPECT_EQ(client.Stored(), reachable);
    EXPECT_EQ(client.Read(kFile, 200), content);
  }

  /// The program's defaults first, so that the scopes below restore them.
  const bool process_ = (logstore_test::SetUpProcess(), true);
  KvHelpersTest::KeyStackScope keyStack_{MakeKeyStackVersion(KelsumVersion::V3)};
  KvHelpersTest::KelsumScope kelsum_{KelsumVersion::V3};
  std::string bucket_ = logstore_test::UniqueBucket("format3");
  FsProcsTest::HubClients hub_;
  std::unique_ptr<Client> a_;
  std::unique_ptr<Client> b_;
};

TEST_F(LogStoreFormat3HubTest, WhatOneClientWritesOverwritesAndTruncatesTheOtherReadsAfterASync) {
  a_->Put(kFile, 0, "a0");
  a_->Put(kFile, 1, "a1");
  a_->Put(kFile, 2, "a2");
  // Far enough to need a second descriptor level.
  a_->Put(kFile, 130, "far");
  a_->Put(kFile, 1, "b1");
  EXPECT_EQ(a_->Read(kFile, 200), Blocks({{0, "a0"}, {1, "b1"}, {2, "a2"}, {130, "far"}}));
  a_->Truncate(kFile, 3);
  const std::map<uint32_t, std::string> written = Blocks({{0, "a0"}, {1, "b1"}, {2, "a2"}});
  EXPECT_EQ(a_->Read(kFile, 200), written);
  EXPECT_EQ(b_->Read(kFile, 200), Blocks({})) << "nothing before the sync";

  a_->Synchronize();
  b_->Synchronize();
  EXPECT_EQ(b_->Root(kFile), a_->Root(kFile));
  EXPECT_EQ(b_->Read(kFile, 200), written);

  // The other way round, over the layout the first client made.
  b_->Put(kFile, 2, "c2");
  b_->Put(kFile, 3, "c3");
  EXPECT_TRUE(a_->Heard().empty());
  b_->Synchronize();
  a_->Synchronize();
  // The other client's layout change has the stage above drop the file.
  EXPECT_EQ(a_->Heard(), std::vector<std::string>{kFile.ToString() + " [0,4294967295) put"});
  const std::map<uint32_t, std::string> changed = Blocks({{0, "a0"}, {1, "b1"}, {2, "c2"}, {3, "c3"}});
  EXPECT_EQ(a_->Read(kFile, 200), changed);
  EXPECT_EQ(b_->Read(kFile, 200), changed);
  ExpectEveryObjectReachableOrCollected(*a_, changed);
  EXPECT_EQ(b_->Read(kFile, 200), changed) << "the other client reads the same objects";
}

TEST_F(LogStoreFormat3HubTest, ConcurrentWritesOfOneFileSettleOnOneLayoutAndTheLosingOneIsMarked) {
  a_->Put(kFile, 0, "base");
  a_->Synchronize();
  b_->Synchronize();
  ASSERT_EQ(b_->Read(kFile, 1), Blocks({{0, "base"}}));

  // Neither sees the other's write until both have made theirs.
  a_->Put(kFile, 0, "from a");
  b_->Put(kFile, 0, "from b");
  const Pointer losing = b_->Root(kFile);
  const LogCapture strategyLog("Conflicts.FileLayout");
  a_->Synchronize();
  b_->Synchronize();
  a_->Synchronize();
  // B met A's write as theirs: A's layout wins, and B's is marked.
  for (Client* client : {a_.get(), b_.get()}) {
    SCOPED_TRACE(client == a_.get() ? "a" : "b");
    EXPECT_EQ(client->Read(kFile, 1), Blocks({{0, "from a"}}));
    EXPECT_EQ(client->Marked().count(losing.physId), 1u);
  }
  ExpectEveryObjectReachableOrCollected(*b_, Blocks({{0, "from a"}}));
  EXPECT_EQ(a_->Read(kFile, 1), Blocks({{0, "from a"}}));
  EXPECT_GE(strategyLog.Count("Resolved root pointer conflict by using their side: "), 1) << strategyLog.Joined();
}

TEST_F(LogStoreFormat3HubTest, AFileOneClientDeletesIsGoneForTheOtherAndEveryObjectOfItIsCollected) {
  a_->Put(kFile, 0, "a0");
  a_->Put(kFile, 1, "a1");
  a_->Put(kFile, 200, "far");
  a_->Synchronize();
  b_->Synchronize();
  ASSERT_EQ(b_->Read(kFile, 201), Blocks({{0, "a0"}, {1, "a1"}, {200, "far"}}));

  b_->Delete(kFile);
  EXPECT_EQ(b_->Read(kFile, 201), Blocks({}));
  a_->Heard();
  b_->Synchronize();
  a_->Synchronize();
  EXPECT_EQ(a_->Heard(), std::vector<std::string>{kFile.ToString() + " [0,4294967295) deleted"});
  EXPECT_EQ(a_->Read(kFile, 201), Blocks({}));
  EXPECT_EQ(a_->Root(kFile).type, Pointer().type) << "no root record is left";
  ExpectEveryObjectReachableOrCollected(*a_, Blocks({}));
  EXPECT_TRUE(a_->Stored().empty()) << "the collection found every object of the file";
}

}  // namespace
