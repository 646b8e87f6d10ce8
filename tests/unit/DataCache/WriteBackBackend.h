// The stage below the data cache for the write-back tests: the real log store
// over the in-memory object store and a metadata store on a real LMDB file.
// Its start can be held at the configuration manager, so that the uploads
// the cache sends meanwhile wait there until the test lets them through; and
// it can write into a bucket the object store does not hold, so that every
// upload fails until the test creates the bucket.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include <boost/filesystem/path.hpp>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/CallAsync.h"
#include "BlockStore/Common/BlockRequests.h"
#include "BlockStore/LogStore/Actor/LogStore.h"
#include "CallableTestSupport.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "Common/Tuple/TupleComparator.h"
#include "Common/Utils/Settings.h"
#include "KeyStore/Common/AwaitingTupleKeyStore.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "MetaStore/MetaStoreBuilder/MetaStoreActorFactory.h"
#include "Metadata/KvHelpers/LayoutKvHelper.h"
#include "Metadata/KvHelpers/MetaKvHelper.h"
#include "Metadata/KvHelpers/NodeKvHelper.h"
#include "ObjectStore/MemObjectStore/MemObjectStore.h"
#include "TargetSettingsManager.h"
#include "UnservedConfigManager.h"

namespace writeback_test {

inline constexpr uint32_t kNode = 9;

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

/// Lives on the test thread; its actors live in the test's system and are
/// stopped by its destructor, the log store first.
class WriteBackBackend {
 public:
  static constexpr const char* kBucket = "b";

  struct Options {
    /// The log store's start waits until Release.
    bool held = false;
    /// The log store writes into a bucket the object store lacks.
    bool missingBucket = false;
  };

  WriteBackBackend(ActorSystem& system, const boost::filesystem::path& directory, Options options)
      : system_(system) {
    lmdb_ = std::make_shared<LMDBStore>(std::make_shared<TupleComparator>(), LMDBStore::kDefaultEnvironmentFlags,
                                        nullptr);
    lmdb_->Open(directory, PersistentKeyStore::ResourcePolicy::Keep);
    MetaStoreParams params;
    params.keyStore = lmdb_;
    params.nodeId = 0;
    params.settings = std::make_shared<BasicSettings>();
    std::unique_ptr<MetaStoreActor> actor = CreateMetaStoreActorFromServerBuilder(params);
    meta_ = system_.CreateActorOf(system_.GetDispatcher(), "Meta", [&actor] { return actor.release(); });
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
      // A round trip waits the start out.
      CallExternal(0, log_, &BlockStore::LogStoreControl::GetPerformance);
    }
  }

  ~WriteBackBackend() {
    Release();
    system_.StopActor(log_, std::chrono::seconds(30));
  }

  WriteBackBackend(const WriteBackBackend&) = delete;
  WriteBackBackend& operator=(const WriteBackBackend&) = delete;

  const ActorRef& LogStore() const { return log_; }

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

  /// The file's node record, as the file system makes it before the first
  /// block is written; once per file.
  void EnsureFile(const FileId& file) {
    if (!created_.insert(file).second) {
      return;
    }
    Tuple value;
    value.AppendCompact(TupleElement::Empty())
        .AppendCompact(TupleElement::Empty())
        .AppendCompact(TupleElement(MakeFileMetadataTuple(FileMetadata{})));
    const Tuple key = helper_.MakeRootPointerKey(file);
    CallExternal(0, runner_, &callable_test::Runner::Run, std::function<void()>([&] {
                   AwaitingTupleKeyStore store(meta_, 0);
                   std::shared_ptr<TupleWriteBatch> batch = store.CreateWriteBatch();
                   batch->Put(key, value);
                   store.Commit(batch);
                 }));
  }

  /// Block index -> data of the blocks [0, end) the log store holds.
  std::map<uint32_t, std::string> Read(const FileId& file, uint32_t end) {
    BlockStore::GetRequest request;
    request.id = BlockStore::ExtendedObjectId(file);
    request.interval = {0, end};
    std::map<uint32_t, std::string> blocks;
    for (const BlockStore::Block& block : CallExternal(0, log_, &BlockStore::BlockStoreBase::Get, &request)) {
      blocks[block.index] = std::string(block.buffer.Data(), block.buffer.Size());
    }
    return blocks;
  }

  /// Puts that reached the log store's object-store face and ended.
  uint64_t Writes() { return CallExternal(0, log_, &BlockStore::LogStoreControl::GetPerformance).writes; }

 private:
  ActorSystem& system_;
  std::shared_ptr<LMDBStore> lmdb_;
  std::shared_ptr<TargetSettings> settings_ = std::make_shared<TargetSettings>();
  ActorRef meta_;
  ActorRef objects_;
  ActorRef runner_;
  ActorRef gate_;
  bool released_ = false;
  ActorRef config_;
  ActorRef log_;
  std::string bucket_;
  ObjectLayout::LayoutKvHelper helper_{NodeKvHelper::Create(KelsumVersion::V11)};
  std::set<FileId> created_;
};

}  // namespace writeback_test
