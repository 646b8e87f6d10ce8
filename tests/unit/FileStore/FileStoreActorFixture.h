// The file-store actor as the kelsum client runs it, over the block chain
// below it: its own prefetcher and memory-cache stages, then a gate stage,
// the log store on an in-memory object store (optionally through the object
// scheduler "ObjectScheduler") and the client metadata store that syncs with
// a hub store. Beside it run a real configuration manager
// "ClientConfigManager" that serves the "FileStore" settings, the time-sync
// actor over the real proxy and service, and optionally the data cache
// "DataCache". The gate stage can hold data writes, so that a test can see
// what the other calls of the actor do while a write is under way.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "BlockStore/CacheAdapter/CacheAdapter.h"
#include "BlockStore/Common/MetadataOperationUtils.h"
#include "BlockStore/DataCache/DataCacheSettings.h"
#include "BlockStore/LogStore/Actor/LogStore.h"
#include "ConfigManagerTestSupport.h"
#include "FileStore/FileStoreActor.h"
#include "FileStore/FileStoreSettings.h"
#include "ObjectStore/MemObjectStore/MemObjectStore.h"
#include "ObjectStore/ObjectStoreScheduler/ObjectSchedulerSettings.h"
#include "ObjectStore/ObjectStoreScheduler/ObjectStoreScheduler.h"
#include "SchedulerSettingsActor.h"
#include "Service/TimeSyncService/TimeSyncActor.h"
#include "Service/TimeSyncService/TimeSyncProxy.h"
#include "Service/TimeSyncService/TimeSyncService.h"
#include "TargetSettingsManager.h"
#include "unit/FileStore/FileStoreTestSupport.h"
#include "TestDeadline.h"

namespace FileStoreTest {

inline constexpr uint64_t kBlock = 4096;
inline const FileId kFile(61, kNode);
inline const SecureString kKey("key");

inline std::string Pattern(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  std::mt19937 random(seed);
  for (char& byte : bytes) {
    byte = static_cast<char>(random() % 251 + 1);
  }
  return bytes;
}

/// Like WaitUntilParked, but also returns once one of `calls` has ended: a
/// call that fails before it parks then fails the test instead of hanging it.
template <typename... T>
void WaitUntilParkedOrDone(const ActorRef& gate, int count, std::future<T>&... calls) {
  while (CallExternal(0, gate, &callable_test::Gate::Parked) < count) {
    if (((calls.wait_for(std::chrono::seconds(0)) == std::future_status::ready) || ...)) {
      return;
    }
  }
}

class StageGate {
 public:
  virtual ~StageGate() = default;
  /// While on, every put that carries data first passes the gate actor.
  virtual void HoldDataWrites(bool hold) = 0;
  /// While on, every read fails with IoException "read refused".
  virtual void RefuseReads(bool refuse) = 0;
  /// The puts that have reached the stage, held ones included.
  virtual int PutsSeen() = 0;
  /// The reads that have reached the stage, refused ones included.
  virtual int GetsSeen() = 0;
};

/// Hands every call to the stage below; held data writes wait at the gate.
class GatedStage : public CallableActor<BlockStore::BlockStoreBase, StageGate> {
 public:
  GatedStage(ActorRef below, ActorRef gate) : below_(std::move(below)), gate_(std::move(gate)) {}

  void Put(BlockStore::PutRequest* request) override {
    ++putsSeen_;
    if (hold_ && !BlockStore::IsMetadataOperation(request)) {
      AwaitCall(*this, 0, gate_, &callable_test::Gate::Pass);
    }
    AwaitCall(*this, 0, below_, &BlockStore::BlockStoreBase::Put, request);
  }
  std::vector<BlockStore::Block> Get(BlockStore::GetRequest* request) override {
    ++getsSeen_;
    if (refuseReads_) {
      ORVIK_THROW(IoException("read refused"));
    }
    return AwaitCall(*this, 0, below_, &BlockStore::BlockStoreBase::Get, request);
  }
  void Truncate(BlockStore::TruncateRequest* request) override {
    AwaitCall(*this, 0, below_, &BlockStore::BlockStoreBase::Truncate, request);
  }
  void Delete(const FileId& id) override { AwaitCall(*this, 0, below_, &BlockStore::BlockStoreBase::Delete, id); }
  void FlushAll() override { AwaitCall(*this, 0, below_, &BlockStore::BlockStoreBase::FlushAll); }
  void Flush(const VecINodeIds& ids) override {
    AwaitCall(*this, 0, below_, &BlockStore::BlockStoreBase::Flush, ids);
  }
  void HoldDataWrites(bool hold) override { hold_ = hold; }
  void RefuseReads(bool refuse) override { refuseReads_ = refuse; }
  int PutsSeen() override { return putsSeen_; }
  int GetsSeen() override { return getsSeen_; }

 private:
  ActorRef below_;
  ActorRef gate_;
  bool hold_ = false;
  bool refuseReads_ = false;
  int putsSeen_ = 0;
  int getsSeen_ = 0;
};

/// The hub's clock that the time-sync service answers with: one moment.
class FixedClockService : public TimeSyncService {
 public:
  explicit FixedClockService(int64_t microseconds) : TimeSyncService(KeyStackUnknown), microseconds_(microseconds) {}
  int64_t Now() override { return microseconds_; }

 private:
  int64_t microseconds_;
};

/// What runs beside the file store, and its settings.
struct ActorSetup {
  /// Above 0: the object scheduler "ObjectScheduler" runs below the log
  /// store with this many reads at once, and no congestion control.
  uint32_t downloadWindow = 0;
  /// The data cache "DataCache" over the log store (not in the file
  /// store's path), with its settings.
  bool withDataCache = false;
  /// This node's settings, stored before the file store starts.
  Config::SettingList settings;
  uint32_t snapshotId = FileStore::FileStore::kNoSnapshot;
};

class FileStoreActorTest : public FileStoreFixture {
 protected:
  /// 2020-03-10 12:00 UTC, in microseconds.
  static constexpr int64_t kHubTime = int64_t{1583841600} * 1000000;

  FileStoreActorTest() : FileStoreActorTest(ActorSetup()) {}
  explicit FileStoreActorTest(const ActorSetup& setup) {
    objects_ = system_.CreateActorOf(system_.GetDispatcher(), "Objects", [] { return new MemObjectStore("b"); });
    ActorRef belowLog = objects_;
    if (setup.downloadWindow != 0) {
      const ActorRef schedulerSettings =
          system_.CreateActorOf(system_.GetDispatcher(), "SchedulerSettings", [window = setup.downloadWindow] {
            return new SchedulerSettingsActor({{"MaxDownloadConns", window}});
          });
      scheduler_ = system_.CreateActorOf(system_.GetDispatcher(), "ObjectScheduler", [this, schedulerSettings] {
        return new ObjectStoreScheduler("b", "", objects_, schedulerSettings, nullptr,
                                        std::make_shared<ObjectStore::RetryOnlyRetriableErrors>(), 3600000, false,
                                        kBlock);
      });
      belowLog = scheduler_;
    }
    config_ = system_.CreateActorOf(system_.GetDispatcher(), "Config",
                                    [settings = settings_] { return new TargetSettingsManager(settings); });
    BlockStore::LogStoreParameters parameters;
    parameters.bucketName = "b";
    parameters.nodeId = kNode;
    parameters.kelsumVersion = KelsumVersion::V11;
    log_ = system_.CreateActorOf(system_.GetDispatcher(), "LogStore", [this, belowLog, parameters] {
      return new BlockStore::LogStore(belowLog, metaStore_, config_, parameters);
    });
    // Calls that arrive during the log store's start wait for it; a round
    // trip waits the start out before anything else begins.
    CallExternal(0, log_, &BlockStore::LogStoreControl::GetPerformance);
    manager_ = MakeConfigManager(setup.withDataCache);
    if (!setup.settings.empty()) {
      CallExternal(0, manager_, &ConfigManagerBase::SetLocalConfig, setup.settings);
    }
    const ActorRef service = system_.CreateActorOf(system_.GetDispatcher(), "TimeSyncService",
                                                   [] { return new FixedClockService(kHubTime); });
    const ActorRef proxy = system_.CreateActorOf(system_.GetDispatcher(), "TimeSyncProxy", [service] {
      return CreateTimeSyncProxy(service, nullptr, nullptr, 1);
    });
    timeSync_ = system_.CreateActorOf(system_.GetDispatcher(), "TimeSyncActor",
                                      [proxy] { return new TimeSyncActor(proxy, 3600); });
    if (setup.withDataCache) {
      dataCache_ = system_.CreateActorOf(system_.GetDispatcher(), "DataCache", [this] {
        return BlockStore::CreateCacheAdapter(log_, scheduler_, manager_, {dir_.Path(), "k/1"}, {},
                                              BlockStore::CacheResetPolicy::Keep, false)
            .release();
      });
    }
    gate_ = Make<callable_test::GateActor>("Gate");
    stage_ = system_.CreateActorOf(system_.GetDispatcher(), "Gated", [this] { return new GatedStage(log_, gate_); });
    FileStore::FileStoreActor::Params params;
    params.downstream = stage_;
    params.metaStore = metaStore_;
    params.nodeIndex = kNode;
    params.snapshotId = setup.snapshotId;
    params.timeSync = timeSync_;
    fileStore_ = system_.CreateActorOf(system_.GetDispatcher(), "FileStore",
                                       [params] { return new FileStore::FileStoreActor(params); });
    if (setup.snapshotId == FileStore::FileStore::kNoSnapshot) {
      CallExternal(0, fileStore_, &FileStore::FileNodeManagerBase::Create, kFile);
    }
  }
  ~FileStoreActorTest() override {
    // The stages stop from the top, as the client stops them.
    system_.StopActor(fileStore_, test_support::kDeadline);
    if (dataCache_ != nullptr) {
      system_.StopActor(dataCache_, test_support::kDeadline);
    }
    system_.StopActor(log_, test_support::kDeadline);
    if (scheduler_ != nullptr) {
      system_.StopActor(scheduler_, test_support::kDeadline);
    }
  }

  /// The client's configuration manager over the client metadata store,
  /// with the definitions of the "FileStore" group (and of the data cache's
  /// groups when it runs).
  ActorRef MakeConfigManager(bool withDataCache) {
    Config::SettingDefinitionList definitions = Config::GetFileStoreSettings();
    if (withDataCache) {
      for (const Config::SettingDefinition& definition : Config::GetDataCacheSettings()) {
        definitions.push_back(definition);
      }
      for (const Config::SettingDefinition& definition : Config::GetClientObjectStoreSettings()) {
        definitions.push_back(definition);
      }
    }
    Config::ConfigManagerParams params;
    params.nodeId = kNode;
    params.kelsumUuid = config_test::TestKelsumUuid();
    params.kelsumVersion = KelsumVersion{7};
    params.metaStore = metaStore_;
    params.synchronizer = metaStore_;
    params.settingsBuilder = std::make_unique<Config::ConfigSettingsBuilder>(definitions);
    auto shared = std::make_shared<Config::ConfigManagerParams>(std::move(params));
    return system_.CreateActorOf(system_.GetDispatcher(), "ClientConfigManager", [shared, events = events_] {
      return new config_test::TestConfigManager(std::move(*shared), config_test::ManagerOptions(), events);
    });
  }

  void Configure(const std::string& name, uint64_t value) {
    CallExternal(0, manager_, &ConfigManagerBase::SetLocalConfig,
                 Config::SettingList{Config::Setting(Config::FullSettingName("FileStore", name), value)});
  }

  FileStore::FileStoreBase::PutOutcome Put(const std::string& data, uint64_t offset,
                                           FileStore::RequestOptions options = {}, const FileId& id = kFile) {
    return CallExternal(0, fileStore_, &FileStore::FileStoreBase::Put, id, MemRange(data.data(), data.size()),
                        offset, kKey, options);
  }
  std::future<FileStore::FileStoreBase::PutOutcome> StartPut(const std::string& data, uint64_t offset) {
    return MakeExternalCall(0, fileStore_, &FileStore::FileStoreBase::Put, kFile, MemRange(data.data(), data.size()),
                            offset, kKey, FileStore::RequestOptions());
  }
  std::string Get(uint64_t offset, uint64_t length, const FileId& id = kFile) {
    MutableBuffer storage(length);
    BasicMutableBuffer buffer(storage.Data(), length);
    const MemRange read = CallExternal(0, fileStore_, &FileStore::FileStoreBase::Get, id, &buffer, offset, kKey,
                                       FileStore::RequestOptions());
    return std::string(read.Data(), read.Size());
  }
  SharedBytes GetShared(uint64_t offset, uint64_t length, const FileId& id = kFile) {
    return CallExternal(0, fileStore_, &FileStore::FileStoreBase::GetShared, id, offset, length, kKey,
                        FileStore::RequestOptions());
  }
  static std::string Copied(const SharedBytes& bytes) {
    std::string out(bytes.Size(), '\0');
    bytes.CopyTo(out.data());
    return out;
  }
  void SetEndOfFile(uint64_t size, const FileId& id = kFile) {
    CallExternal(0, fileStore_, &FileStore::FileStoreBase::SetEndOfFile, id, size, kKey);
  }
  FileMetadata Metadata(const FileId& id = kFile) {
    FileMetadata metadata;
    EXPECT_TRUE(CallExternal(0, fileStore_, &FileStore::FileNodeManagerBase::GetFileMetadata, id, &metadata));
    return metadata;
  }
  /// Drops the file's blocks from the memory cache: the next read comes
  /// from the log store.
  void DropCached() {
    CallExternal(0, fileStore_, &FileStore::FileNodeManagerBase::InvalidateCache, VecINodeIds{kFile});
  }
  void HoldDataWrites(bool hold) { CallExternal(0, stage_, &StageGate::HoldDataWrites, hold); }
  int GetsSeen() { return CallExternal(0, stage_, &StageGate::GetsSeen); }
  bool IsCached(const FileId& id = kFile) {
    return CallExternal(0, fileStore_, &FileStore::FileNodeManagerBase::IsCached, id);
  }

  std::shared_ptr<TargetSettings> settings_ = std::make_shared<TargetSettings>();
  std::shared_ptr<config_test::EventLog> events_ = std::make_shared<config_test::EventLog>();
  ActorRef objects_;
  ActorRef scheduler_;
  ActorRef config_;
  ActorRef log_;
  ActorRef manager_;
  ActorRef timeSync_;
  ActorRef dataCache_;
  ActorRef gate_;
  ActorRef stage_;
  ActorRef fileStore_;
};

}  // namespace FileStoreTest
