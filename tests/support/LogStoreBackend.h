// The log store as the stage below what the tests put over it: the real log
// store over the in-memory object store, with the hub's metadata store on a
// real LMDB file and the test configuration manager; and what the tests do
// past the stages above: the node records of files, blocks written and read
// straight at the log store, the keys of its bucket.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/CallAsync.h"
#include "BlockStore/Common/BlockRequests.h"
#include "BlockStore/LogStore/Actor/LogStore.h"
#include "CallableTestSupport.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "KeyStore/Common/AwaitingTupleKeyStore.h"
#include "MetaStoreActors.h"
#include "Metadata/KvHelpers/LayoutKvHelper.h"
#include "Metadata/KvHelpers/MetaKvHelper.h"
#include "Metadata/KvHelpers/NodeKvHelper.h"
#include "ObjectStore/MemObjectStore/MemObjectStore.h"
#include "TargetSettingsManager.h"
#include "TestDeadline.h"

namespace logstore_backend {

/// The node metadata records of files, as the file system makes them before
/// a file's first block is written: the log store finds a file's layout root
/// there. Written once per file.
class FileRecords {
 public:
  /// Writes the record of `file` into the metadata store `meta` unless it is
  /// there already; `runInActor` runs the write inside an actor's call, as
  /// the store is awaited.
  void Ensure(const ActorRef& meta, const FileId& file,
              const std::function<void(std::function<void()>)>& runInActor) {
    if (!created_.insert(file).second) {
      return;
    }
    Tuple value;
    value.AppendCompact(TupleElement::Empty())
        .AppendCompact(TupleElement::Empty())
        .AppendCompact(TupleElement(MakeFileMetadataTuple(FileMetadata{})));
    const Tuple key = helper_.MakeRootPointerKey(file);
    runInActor([&] {
      AwaitingTupleKeyStore store(meta, 0);
      std::shared_ptr<TupleWriteBatch> batch = store.CreateWriteBatch();
      batch->Put(key, value);
      store.Commit(batch);
    });
  }

 private:
  ObjectLayout::LayoutKvHelper helper_{NodeKvHelper::Create(KelsumVersion::V11)};
  std::set<FileId> created_;
};

/// Writes blocks of the file straight into the log store `log`; answers the
/// versions the log store gave them.
inline std::vector<BlockStore::BlockVersion> PutBlocks(const ActorRef& log, const FileId& file,
                                                       std::vector<BlockStore::Block> blocks) {
  BlockStore::PutRequest request;
  request.id = BlockStore::ExtendedObjectId(file);
  request.blocks = std::move(blocks);
  CallExternal(0, log, &BlockStore::BlockStoreBase::Put, &request);
  return request.blockVersions;
}

/// Block index -> data of the blocks [0, end) of the file the log store
/// `log` holds.
inline std::map<uint32_t, std::string> ReadBlocks(const ActorRef& log, const FileId& file, uint32_t end) {
  BlockStore::GetRequest request;
  request.id = BlockStore::ExtendedObjectId(file);
  request.interval = {0, end};
  std::map<uint32_t, std::string> blocks;
  for (const BlockStore::Block& block : CallExternal(0, log, &BlockStore::BlockStoreBase::Get, &request)) {
    blocks[block.index] = std::string(block.buffer.Data(), block.buffer.Size());
  }
  return blocks;
}

/// The keys of `bucket` in the object store `objects`, every page of them.
inline std::vector<std::string> BucketKeys(const ActorRef& objects, const std::string& bucket) {
  std::vector<std::string> keys;
  ListObjectsContext context;
  do {
    for (const ObjectInfo& info :
         CallExternal(0, objects, &ObjectStore::ListObjects, bucket, std::string(), &context)) {
      keys.push_back(info.key);
    }
  } while (context.truncated);
  return keys;
}

/// Lets the log store's start through only when the gate opens; serves it
/// as the plain test manager does.
class HeldConfigManager final : public TargetSettingsManager {
 public:
  HeldConfigManager(std::shared_ptr<TargetSettings> settings, ActorRef gate)
      : TargetSettingsManager(std::move(settings)), gate_(std::move(gate)) {}
  Config::SettingList RegisterObserver(const std::string& observer, const std::string& target) override {
    AwaitCallInCurrentActor(gate_, &callable_test::Gate::Pass);
    return TargetSettingsManager::RegisterObserver(observer, target);
  }

 private:
  ActorRef gate_;
};

/// The log store over the in-memory object store and a metadata store on
/// LMDB in `directory`, started in `system`. Its start can be held at the
/// configuration manager, so that the uploads sent to it meanwhile wait
/// there until the test lets them through; and it can write into a bucket
/// the object store does not hold, so that every upload fails until the
/// test creates the bucket. Lives on the test thread; its actors live in the
/// test's system, and its destructor stops the log store (whose stop still
/// talks to the metadata store) while the rest runs on.
class Backend {
 public:
  static constexpr const char* kBucket = "b";
  static constexpr uint32_t kNode = 9;

  struct Options {
    /// The log store's start waits until Release.
    bool held = false;
    /// The log store writes into a bucket the object store lacks.
    bool missingBucket = false;
  };

  Backend(ActorSystem& system, const boost::filesystem::path& directory, Options options) : system_(system) {
    meta_ = StoreActorsTest::StartHubStore(system_, StoreActorsTest::OpenTupleLmdb(directory), "Meta");
    objects_ = system_.CreateActorOf(system_.GetDispatcher(), "Objects", [] { return new MemObjectStore(kBucket); });
    runner_ = system_.CreateActorOf(system_.GetDispatcher(), "BackendRunner",
                                    [] { return new callable_test::RunnerActor(); });
    if (options.held) {
      gate_ = system_.CreateActorOf(system_.GetDispatcher(), "BackendGate",
                                    [] { return new callable_test::GateActor(); });
      config_ = system_.CreateActorOf(system_.GetDispatcher(), "Config", [settings = settings_, gate = gate_] {
        return new HeldConfigManager(settings, gate);
      });
    } else {
      config_ = system_.CreateActorOf(system_.GetDispatcher(), "Config",
                                      [settings = settings_] { return new TargetSettingsManager(settings); });
    }
    bucket_ = options.missingBucket ? std::string("missing") : std::string(kBucket);
    BlockStore::LogStoreParameters parameters;
    parameters.bucketName = bucket_;
    parameters.nodeId = kNode;
    parameters.kelsumVersion = KelsumVersion::V11;
    log_ = system_.CreateActorOf(system_.GetDispatcher(), "LogStore", [this, parameters] {
      return new BlockStore::LogStore(objects_, meta_, config_, parameters);
    });
    if (options.held) {
      callable_test::WaitUntilParked(gate_, 1);
    } else {
      // Calls that arrive during the log store's start wait for it; a round
      // trip waits the start out.
      CallExternal(0, log_, &BlockStore::LogStoreControl::GetPerformance);
    }
  }

  ~Backend() {
    Release();
    system_.StopActor(log_, test_support::kDeadline);
  }

  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  const ActorRef& LogStore() const { return log_; }
  const ActorRef& Objects() const { return objects_; }

  /// Lets a held start go on: the uploads that waited are served. Nothing
  /// when the start was not held or has gone on already.
  void Release() {
    if (gate_ != nullptr && !released_) {
      released_ = true;
      CallExternal(0, gate_, &callable_test::Gate::Open, 1);
    }
  }

  /// Creates the bucket the log store writes into.
  void CreateBucket() { CallExternal(0, objects_, &ObjectStore::CreateBucket, bucket_, std::string()); }

  /// The file's node record, once per file.
  void EnsureFile(const FileId& file) {
    files_.Ensure(meta_, file, [this](std::function<void()> work) {
      callable_test::FinishRunnerCall(MakeExternalCall(0, runner_, &callable_test::Runner::Run, std::move(work)),
                                      system_, runner_, __FILE__, __LINE__);
    });
  }

  /// Writes blocks into the log store past the stages above (the file's
  /// record first); answers the versions the log store gave them.
  std::vector<BlockStore::BlockVersion> Put(const FileId& file, std::vector<BlockStore::Block> blocks) {
    EnsureFile(file);
    return PutBlocks(log_, file, std::move(blocks));
  }

  /// Block index -> data of the blocks [0, end) the log store holds.
  std::map<uint32_t, std::string> Read(const FileId& file, uint32_t end) { return ReadBlocks(log_, file, end); }

  /// The object keys of the bucket the log store writes into.
  std::vector<std::string> Keys() { return BucketKeys(objects_, bucket_); }

  /// Takes every object out of the bucket behind the log store's back, so
  /// that its reads of them fail.
  void EmptyBucket() {
    for (const std::string& key : Keys()) {
      CallExternal(0, objects_, &ObjectStore::DeleteObject, bucket_, key);
    }
  }

  /// Puts that reached the log store's object-store face and ended.
  uint64_t Writes() { return CallExternal(0, log_, &BlockStore::LogStoreControl::GetPerformance).writes; }

 private:
  ActorSystem& system_;
  std::shared_ptr<TargetSettings> settings_ = std::make_shared<TargetSettings>();
  ActorRef meta_;
  ActorRef objects_;
  ActorRef runner_;
  ActorRef gate_;
  bool released_ = false;
  ActorRef config_;
  ActorRef log_;
  std::string bucket_;
  FileRecords files_;
};

}  // namespace logstore_backend
