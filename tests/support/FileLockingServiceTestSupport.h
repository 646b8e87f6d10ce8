// A metadata store served by a MetaStoreActor over a real LMDB file, with the
// file-locking procedures registered on it, for the tests of the service and
// of the file-locking client. Time of the service is virtual: each poll of a
// contended lock moves it by the poll interval and lets the store's other
// calls run, and a test may act at a given poll.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/Mailbox.h"
#include "Actors/ResumableActor.h"
#include "Actors/ResumableActorHostBase.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "Common/Tuple/TupleComparator.h"
#include "Common/Tuple/TupleElement.h"
#include "FileSystem/Locking/FileLockingService.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "MetaStore/Common/MetaStoreStage.h"
#include "MetaStore/Interface/MetaStoreNotifierClient.h"
#include "MetaStore/Interface/SnapshotManager.h"
#include "MetaStore/MetaStore/MetaStore.h"
#include "MetaStore/MetaStore/MetaStoreActor.h"
#include "MetaStore/MetaStore/MetaStoreAdapter.h"
#include "MetaStore/MetaStore/MetaStoreProcedure.h"
#include "MetaStore/MetaStore/RemoteStageStoredProc.h"
#include "MetaStore/MetaStore/StageProcInterfaces.h"
#include "MetaStore/Interface/SyncStore.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "MetaStore/MetaStore/ServerMetaStoreVersion.h"
#include "TempDir.h"
#include "LockingTestSupport.h"
#include "ManualClock.h"
#include "TestDeadline.h"

namespace FileLockingTest {

using FileLockingKeys::NodeKvHelper;

using KeyRangeLocking::LockType;

/// Takes the notifier and the snapshot cleanup that the store's actor hands
/// to its stages at start; this store keeps no snapshots and no observers.
class StartStage final : public MetaStoreStage, public MetaStoreNotifierClient, public SnapshotCleanup {
 public:
  explicit StartStage(const Logger& parent) : MetaStoreStage(parent, "Start", 0) {}
  void SetNotifier(MetaStoreNotifierBase*) override {}
  void RemoveStaleSnapshots() override {}
};

/// The service's clock: moves only by the polls of contended locks (and when
/// a test moves it). Read and moved on the store's actor; the test reads it
/// after the calls it made have answered.
class VirtualTiming {
 public:
  FileLockingService::Timing Make() {
    FileLockingService::Timing timing;
    timing.time = clock_;
    timing.awaitDelay = [this](std::chrono::milliseconds delay) {
      clock_->Advance(delay);
      const int poll = ++polls_;
      std::function<void(int)> hook;
      {
        std::lock_guard<std::mutex> guard(mutex_);
        hook = onPoll_;
      }
      if (hook) {
        hook(poll);
      }
      // Lets the calls that came meanwhile run before the next attempt.
      ResumableActorHostBase::currentActor->AwaitDelay(0);
    };
    return timing;
  }

  int64_t NowMs() const { return clock_->ElapsedMs(); }
  void Advance(std::chrono::milliseconds by) { clock_->Advance(by); }
  int Polls() const { return polls_.load(); }
  /// Runs on the store's actor at each poll, with the poll's number (1 on).
  void OnPoll(std::function<void(int)> hook) {
    std::lock_guard<std::mutex> guard(mutex_);
    onPoll_ = std::move(hook);
  }

 private:
  const std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::atomic<int> polls_{0};
  std::mutex mutex_;
  std::function<void(int)> onPoll_;
};

inline Tuple VersionElement(const FileId& file) {
  Tuple tuple;
  tuple.Append(TupleElement(static_cast<const Version&>(file)));
  return tuple;
}

inline void AppendNested(Tuple& outer, const Tuple& inner) {
  outer.Append(TupleElement(ConstTuple(inner.GetRange())));
}

inline ClientLock Whole(const FileId& file) { return ClientLock{file, std::nullopt}; }
inline ClientLock Range(const FileId& file, uint64_t start, uint64_t end) {
  return ClientLock{file, ClientLock::Range{start, end}};
}

/// The "LockFiles" argument tuple.
inline Tuple LockArguments(const ClientLock& main, const std::vector<ClientLock>& prelocks, NodeId node,
                           LockType type, std::optional<uint8_t> action = 1) {
  Tuple arguments;
  AppendNested(arguments, SerializableClientLock::Serialize(main));
  Tuple list;
  for (const ClientLock& lock : prelocks) {
    AppendNested(list, SerializableClientLock::Serialize(lock));
  }
  AppendNested(arguments, list);
  arguments.Append(TupleElement(node)).Append(TupleElement(static_cast<uint8_t>(type)));
  if (action) {
    arguments.Append(TupleElement(*action));
  }
  return arguments;
}

/// What "LockFiles" answered.
struct LockAnswer {
  bool granted = false;
  std::vector<bool> prelocks;
  /// The output records: "<key>" texts.
  std::vector<std::string> records;
};

inline std::vector<std::string> RecordKeys(MetaStoreProcResult& result) {
  std::vector<std::string> keys;
  for (ProcDataSet& set : result.dataSets) {
    if (!set.iterator) {
      continue;
    }
    for (set.iterator->MoveFirst(); set.iterator->IsValid(); set.iterator->MoveNext()) {
      keys.push_back(set.iterator->GetKey().ToString());
    }
  }
  return keys;
}

inline LockAnswer ParseLockAnswer(MetaStoreProcResult result) {
  LockAnswer answer;
  const ConstTuple value(result.value.GetRange());
  answer.granted = ConstTuple(value.Get(0)).Get(1).GetUInt8() == 1;
  const ConstTuple prelocks(value.Get(1));
  for (uint64_t i = 0; i < prelocks.Size(); ++i) {
    answer.prelocks.push_back(ConstTuple(prelocks.Get(i)).Get(1).GetUInt8() == 1);
  }
  answer.records = RecordKeys(result);
  return answer;
}

/// The way a node's store runs the hub's procedures: through its own
/// metadata-store proxy to the hub for tests.
class ProxyStage final : public MetaStoreStage, public RemoteStageStoredProc {
 public:
  ProxyStage() : MetaStoreStage(Logger("Client"), "Hub", 0) {}
  RemoteStageProcResult InvokeRemoteProc(const ProcParams& params) override {
    if (TakeHold(params.name)) {
      // Parked as a slow hub keeps the call: the store's other calls go on
      // meanwhile.
      ++parkedProcs_;
      const auto deadline = std::chrono::steady_clock::now() + test_support::kDeadline;
      while (holding_ && std::chrono::steady_clock::now() < deadline) {
        ResumableActorHostBase::currentActor->AwaitDelay(1);
      }
    }
    StageProcResult answer = SyncCall(0, proxy, &SyncStore::InvokeStageProc, params);
    RemoteStageProcResult result;
    result.value = answer.value;
    return result;
  }
  /// The next call of the procedure `name` parks before it reaches the hub
  /// until released; the calls after it pass.
  void HoldNextProc(std::string name) {
    std::lock_guard<std::mutex> guard(mutex_);
    holding_ = true;
    heldProc_ = std::move(name);
  }
  void ReleaseProcs() {
    std::lock_guard<std::mutex> guard(mutex_);
    holding_ = false;
    heldProc_.clear();
  }
  /// How many calls have parked so far.
  int ParkedProcs() const { return parkedProcs_.load(); }
  ActorRef proxy;

 private:
  bool TakeHold(const std::string& name) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (name != heldProc_) {
      return false;
    }
    heldProc_.clear();
    return true;
  }

  std::mutex mutex_;
  std::string heldProc_;
  std::atomic<bool> holding_{false};
  std::atomic<int> parkedProcs_{0};
};

/// Runs stage procedures for other stores, as the hub's synchroniser stage
/// does: through the procedure stage below, answering in boxed form.
class HubSyncStage final : public MetaStoreStage, public SyncStore {
 public:
  explicit HubSyncStage(const Logger& parent) : MetaStoreStage(parent, "HubSync", 0) {}
  void ConnectStages() override {
    procedures_ = FindStage<StageStoredProc>(GetLowerStage());
    MetaStoreStage::ConnectStages();
  }
  FetchResult FetchData(const FetchQuery&) override { ORVIK_THROW(NotImplementedException()); }
  ApplyDataResult ApplyData(StageKeyRangeData*, const StageStoreTime&) override {
    ORVIK_THROW(NotImplementedException());
  }
  StageProcResult InvokeStageProc(const ProcParams& params) override {
    return procedures_->InvokeProc(params, ProcOrigin::Store);
  }

 private:
  StageStoredProc* procedures_ = nullptr;
};

/// A metadata store on LMDB under a MetaStoreActor with the file-locking
/// procedures and a recording collector.
class LockingStore {
 public:
  static constexpr NodeId kHubNode = 1;

  /// Without the service when `withService` is false; `extra` goes on top
  /// of the chain.
  explicit LockingStore(const boost::filesystem::path& directory, bool withGC = true,
                        std::shared_ptr<MetaStoreStage> extra = nullptr, bool withService = true)
      : system_(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(3)) {
    lmdb_ = std::make_shared<LMDBStore>(std::make_shared<TupleComparator>(), LMDBStore::kDefaultEnvironmentFlags,
                                        nullptr);
    lmdb_->Open(directory, PersistentKeyStore::ResourcePolicy::Keep);
    MetaStoreParams params;
    params.keyStore = lmdb_;
    auto store = std::make_unique<MetaStore>(params);
    store->AddStage(std::make_shared<MetaStoreAdapter>(parent_, lmdb_, 0));
    // The version stage registers "GetKeyState" with the procedure stage
    // below it.
    store->AddStage(std::make_shared<MetaStoreProcedure>(parent_));
    store->AddStage(std::make_shared<ServerMetaStoreVersion>(parent_, kHubNode, std::vector<BoxedRange>(), false));
    store->AddStage(std::make_shared<StartStage>(parent_));
    store->AddStage(std::make_shared<HubSyncStage>(parent_));
    if (extra) {
      store->AddStage(extra);
    }
    store->LinkStages();
    auto pending = std::make_shared<std::unique_ptr<MetaStore>>(std::move(store));
    metaStore = system_.CreateActorOf(system_.GetDispatcher(), "MetaStore",
                                      [pending] { return new MetaStoreActor(std::move(*pending), nullptr); });
    if (withGC) {
      gc = new RecordingGC();
      RecordingGC* raw = gc;
      gcRef = system_.CreateActorOf(system_.GetDispatcher(), "FileLockingGC", [raw] { return raw; });
    }
    if (withService) {
      service = FileLockingService::StoredProc::RegisterAll(metaStore, gcRef, std::make_unique<NodeKvHelper>(),
                                                            timing.Make());
    }
  }

  ~LockingStore() { system_.Stop(test_support::kDeadline); }

  MetaStoreProcResult Invoke(const std::string& name, const Tuple& arguments, const Tuple& continuation = Tuple(),
                             uint64_t maxKeys = UINT64_MAX) {
    ProcParams params(name, arguments, continuation);
    params.maxKeys = maxKeys;
    return CallExternal(0, metaStore, &MetaStoreBase::InvokeProc, params);
  }
  std::future<MetaStoreProcResult> InvokeLater(const std::string& name, const Tuple& arguments) {
    return MakeExternalCall(0, metaStore, &MetaStoreBase::InvokeProc, ProcParams(name, arguments));
  }

  LockAnswer Lock(const ClientLock& main, NodeId node, LockType type, const std::vector<ClientLock>& prelocks = {},
                  std::optional<uint8_t> action = 1) {
    return ParseLockAnswer(
        Invoke(FileLockingProcedures::kLockFiles, LockArguments(main, prelocks, node, type, action)));
  }
  std::future<MetaStoreProcResult> LockLater(const ClientLock& main, NodeId node, LockType type) {
    return InvokeLater(FileLockingProcedures::kLockFiles, LockArguments(main, {}, node, type));
  }
  void UnlockHost(NodeId node) {
    Tuple arguments;
    arguments.Append(TupleElement(node));
    Invoke(FileLockingProcedures::kUnlockHost, arguments);
  }
  LockingPerf Perf() {
    const MetaStoreProcResult result = Invoke(FileLockingProcedures::kGetLockingPerf, Tuple());
    return DeserializeLockingPerf(ConstTuple(result.value.GetRange()));
  }

  /// Writes records of a file node: its node record and, when `linked`, a
  /// parent link, plus `extra` records.
  void PutNode(const FileId& file, bool linked = true, int extra = 0) {
    auto batch = CallExternal(0, metaStore, &TupleKeyStore::CreateWriteBatch);
    NodeKvHelper helper;
    batch->Put(helper.MakeKind20Key(file), MakeTuple("node"));
    Tuple prefix;
    prefix.Append(TupleElement(NodeKvHelper::kNodeKind)).Append(TupleElement(static_cast<const Version&>(file)));
    if (linked) {
      Tuple link(prefix, TupleElement(NodeKvHelper::kParentLinkKind));
      batch->Put(Tuple(link, TupleElement("parent")), MakeTuple("link"));
    }
    for (int i = 0; i < extra; ++i) {
      Tuple key(prefix, TupleElement(static_cast<uint8_t>(40)));
      batch->Put(Tuple(key, TupleElement(static_cast<uint32_t>(i))), MakeTuple("extra"));
    }
    CallExternal(0, metaStore, &TupleKeyStore::Commit, batch);
  }
  void DeleteNodeRecord(const FileId& file) {
    auto batch = CallExternal(0, metaStore, &TupleKeyStore::CreateWriteBatch);
    batch->Delete(NodeKvHelper().MakeKind20Key(file));
    CallExternal(0, metaStore, &TupleKeyStore::Commit, batch);
  }

  ActorSystem& System() { return system_; }

  VirtualTiming timing;
  ActorRef metaStore;
  RecordingGC* gc = nullptr;
  ActorRef gcRef;
  std::shared_ptr<FileLockingService> service;

 private:
  Logger parent_{"MetaStore"};
  std::shared_ptr<LMDBStore> lmdb_;
  ActorSystem system_;
};

}  // namespace FileLockingTest
