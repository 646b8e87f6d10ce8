// A hub and a client on a real actor system, for the cache's fetches: the
// hub is a metadata-store actor over the base synchroniser stage, stored
// procedures, the index and version stages and the persistent adapter on an
// LMDB file; the client is the client metadata-store actor (the adapter
// through which the cache reaches the hub) over its own LMDB store, with a
// synchroniser stage that applies fetched App ranges. Test code runs inside
// calls of the client actor (On), where the cache's code runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/CallAsync.h"
#include "Actors/CallableActor.h"
#include "Actors/Mailbox.h"
#include "Actors/ResumableActorHostBase.h"
#include "Actors/ThreadPoolDispatcher.h"
#include "CallableTestSupport.h"
#include "ManualClock.h"
#include "Common/Exceptions.h"
#include "Common/Time/MonotonicClock.h"
#include "Common/Tuple/TupleComparator.h"
#include "Common/Utils/Settings.h"
#include "KeyStore/LMDBStore/LMDBStore.h"
#include "MetaStore/Common/MetaStoreUpdates.h"
#include "MetaStore/Common/SyncRecords.h"
#include "MetaStore/Interface/MetaStoreDirtyData.h"
#include "MetaStore/Interface/MetaStoreNotifierClient.h"
#include "MetaStore/Interface/MetaStoreProcContext.h"
#include "MetaStore/Interface/MetaStoreSyncControl.h"
#include "MetaStore/Interface/SyncStore.h"
#include "MetaStore/MetaStore/ClientMetaStoreActor.h"
#include "MetaStore/MetaStore/ClientMetaStoreVersion.h"
#include "MetaStore/MetaStore/MetaStore.h"
#include "MetaStore/MetaStore/MetaStoreActor.h"
#include "MetaStore/MetaStore/MetaStoreAdapter.h"
#include "MetaStore/MetaStore/MetaStoreIndex.h"
#include "MetaStore/MetaStore/MetaStoreProcedure.h"
#include "MetaStore/MetaStore/ServerMetaStoreVersion.h"
#include "Actors/Barrier.h"
#include "MetaStore/MetaStoreCache/CacheIndexKeys.h"
#include "MetaStore/MetaStoreCache/CachePrefetchManager.h"
#include "MetaStore/MetaStoreCache/CacheRegistry.h"
#include "MetaStore/MetaStoreCache/CacheTimeManager.h"
#include "MetaStore/MetaStoreSynchronizer/MetaStoreSynchronizer.h"
#include "TempDir.h"
#include "BoundedCall.h"
#include "BoxedTestSupport.h"
#include "SyncTestSupport.h"
#include "TestDeadline.h"

namespace FetchTest {

using MetaStoreCommonTest::T;

inline BoxedKey App(const std::string& key) { return BoxedKey(BoxedIndex::App, T(key)); }
inline BoxedRange AppRange(const std::string& begin, const std::string& end) {
  return BoxedRange(App(begin), App(end));
}

/// The cache's clock as a plain counter that starts at `start`.
class CountingCacheTime final : public CacheTimeManager {
 public:
  explicit CountingCacheTime(uint64_t start = 100) : time_(start) {}
  uint64_t NextCacheTime() override { return time_++; }
  uint64_t GetCacheTime() const override { return time_; }
  void LockCacheTime(uint64_t) override {}
  void UnlockCacheTime(uint64_t) override {}
  bool HasStaleTime() const override { return staleTime; }

  bool staleTime = false;

 private:
  uint64_t time_;
};

/// The synchroniser's view of local changes as the cache reads it: only the
/// hub time it has applied matters here.
class HubTimeOnly final : public MetaStoreDirtyData {
 public:
  bool IsDirty(const ConstBoxedValue&) const override { return false; }
  bool HasDirtyData() const override { return false; }
  Version GetHubTimeLocal() const override { return hubTime; }

  Version hubTime{0, 0};
};

/// The fetch clock on the test's manual clock, in microseconds.
class FetchClock final : public MonotonicClockBase {
 public:
  int64_t Now() override { return std::chrono::duration_cast<std::chrono::microseconds>(clock.Elapsed()).count(); }
  int64_t GetSyncPoint() override { return 0; }
  void SetSyncPoint(int64_t) override {}
  void AdvanceMs(int64_t ms) { clock.Advance(std::chrono::milliseconds(ms)); }

  ManualClock clock{std::chrono::seconds(1)};
};

/// The client's synchroniser as far as fetched App data goes: each data set
/// is committed as remote data through the whole pipeline, then announced
/// to `applied` (where the test registers the range, as the client
/// synchroniser has the cache do). Values named "conflict" make the apply
/// report a conflict, values named "cancel" make it throw a cancellation; a
/// set whose range lies in another index than App is
/// refused by the base with "Invalid range".
class ClientSync final : public MetaStoreSynchronizer {
 public:
  explicit ClientSync(const Logger& parent) : MetaStoreSynchronizer(parent, "Sync", 9, false, 1000) {}

  void Reconfigure(const Config::SettingList&) override {}

  std::function<void(const BoxedRange&)> applied;
  std::vector<std::string> appliedRanges;

 protected:
  ApplyDataResult ApplyDataUpdates(StageKeyRangeData* data) override {
    ApplyDataResult result;
    MetaStoreUpdates set;
    set.SetOrigin(MetaStoreUpdates::UpdateOrigin::RemoteData);
    set.SetRange(data->GetRange());
    if (StageIterator* entries = data->GetIterator()) {
      for (entries->MoveFirst(); entries->IsValid(); entries->MoveNext()) {
        const ConstBoxedValue value = entries->GetValue();
        const std::string text = value.IsDeleted() ? std::string() : value.Unbox().Get(0).TextAsString();
        if (text == "conflict") {
          result.hasConflicts = true;
        }
        if (text == "cancel") {
          ORVIK_THROW(OperationCancelledException("Operation cancelled"));
        }
        set.AddPut(BoxedKey(entries->GetKey()), BoxedValue(value.GetBoxedTuple()));
      }
    }
    if (!set.IsEmpty()) {
      GetPipelineUpdater()->PrepareUpdates({&set});
      GetPipelineUpdater()->CommitUpdates({&set});
    }
    appliedRanges.push_back(data->GetRange().ToString());
    if (applied) {
      applied(data->GetRange());
    }
    return result;
  }
  UpdateKeyComparison DetectConflict(const MetaStoreUpdate&, Version*) const override {
    return UpdateKeyComparison::Apply;
  }
  StageIndexBuilder CreateSyncTimeIndexBuilder() override {
    StageIndexBuilder builder;
    builder.keyFilter = [](const ConstBoxedKey& key) { return key.GetIndexId() == BoxedIndex::SyncTimeIndex; };
    builder.entryBuilder = [](const ConstBoxedKey&, const ConstBoxedValue&) { return BoxedKeyValue(); };
    return builder;
  }
  bool AcceptKey(const ConstBoxedKey&, const FetchQuery&) override { return true; }
  void SetRemoteTime(const Version&) override {}
  Version GetRemoteTime(NodeId) const override { return Version(); }
  Version GetOurTime() override { return Version(9, 0); }
};

/// The top of the client's chain: keeps what the client actor hands its
/// stages at start (the hub connection, the stale-metadata listener).
class ClientEdge final : public MetaStoreStage, public SyncStoreClient, public StaleMetaListenerClient {
 public:
  explicit ClientEdge(const Logger& parent) : MetaStoreStage(parent, "Edge", 0) {}
  void SetSyncStore(AwaitableSyncStoreAdapter* adapter) override { this->adapter = adapter; }
  void SetExternalMetaListener(MetaStoreStaleNotifications*) override {}

  AwaitableSyncStoreAdapter* adapter = nullptr;
};

/// Below the client's version stage, which reads this client's sync time
/// when it opens: nothing synchronised yet.
class NoSyncTime final : public MetaStoreStage, public MetaStoreSynchronizerTime {
 public:
  explicit NoSyncTime(const Logger& parent) : MetaStoreStage(parent, "SyncTime", 0) {}
  Version GetSyncTime() const override { return Version(); }
  Version GetHubTime() const override { return Version(); }
  bool HoldsUnsentChanges(const std::vector<TupleRange>& /*ranges*/) override { return false; }
  bool KnowsSyncTime() const override { return true; }
};

/// The client metadata-store actor that also runs test code in its calls.
class ClientHost final : public CallableActor<ClientMetaStoreActor, callable_test::Runner> {
 public:
  using CallableActor::CallableActor;
  void Run(std::function<void()> work) override { work(); }
};

/// The hub's procedure "Range": its argument is (begin, end) of plain App
/// keys; it answers the entries from its second argument (a plain key) on,
/// or from begin, within the byte budget, with the key to go on from as its
/// second result when the budget cut it, and the result ("range", count).
inline void RangeProcedure(MetaStoreProcContext* context, const ProcParams& params) {
  const Tuple begin = T(params.argument.Get(0).TextAsString());
  const Tuple end = T(params.argument.Get(1).TextAsString());
  const TupleRange range(begin.GetRange(), end.GetRange());
  const Tuple from = params.secondArgument.DataSize() != 0 ? Tuple(params.secondArgument) : begin;
  auto entries = context->GetIterator(KeyRangeQuery(TupleRange(from.GetRange(), end.GetRange()), kNoSnapshotId));
  const MetaStoreProcContext::TruncatedMarker marker = context->AddFetchResult(range, from, *entries, true, false);
  if (marker.isTruncated) {
    context->SetSecondResult(marker.resumeKey);
  }
  context->SetResult(T("range"));
}

/// The hub's procedure "Two": two data sets, the App ranges (b1, e1) and
/// (b2, e2) of its argument, each whole.
inline void TwoRangesProcedure(MetaStoreProcContext* context, const ProcParams& params) {
  for (int set = 0; set < 2; ++set) {
    const Tuple begin = T(params.argument.Get(2 * set).TextAsString());
    const Tuple end = T(params.argument.Get(2 * set + 1).TextAsString());
    auto entries = context->GetIterator(KeyRangeQuery(TupleRange(begin.GetRange(), end.GetRange()), kNoSnapshotId));
    context->AddFetchResult(TupleRange(begin.GetRange(), end.GetRange()), begin, *entries, false, true);
  }
  context->SetResult(T("two"));
}

class FetchFixture : public ::testing::Test {
 protected:
  FetchFixture() : system_(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(3)) {
    StartHub();
    StartClient();
  }
  ~FetchFixture() override { system_.Stop(test_support::kDeadline); }

  /// Runs `work` inside a call of the client actor (where it may await) and
  /// waits for it as Finish does.
  void On(std::function<void()> work, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    Finish(Start(std::move(work)), file, line);
  }
  /// The same, not waiting: the call's future.
  std::future<void> Start(std::function<void()> work) {
    return MakeExternalCall(0, client_, &callable_test::Runner::Run, std::move(work));
  }
  /// Waits for a call of the client actor for the tests' deadline and passes
  /// its exception on. A call still running then awaits what a broken
  /// component never answers (or answers for ever anew): the test fails at
  /// the caller's line (std::source_location is beyond clang 14), and
  /// ReleaseWaits ends the call, which refers to the test's locals, before
  /// they go.
  void Finish(std::future<void> call, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    test_support::FinishCall(
        std::move(call), "The client actor's call", "a fetch, the barrier or an event it awaits was never answered",
        [this] {
          return MakeExternalCall(0, client_, &callable_test::Runner::Run,
                                  std::function<void()>([this] { ReleaseWaits(); }))
                     .wait_for(test_support::kDeadline) == std::future_status::ready;
        },
        file, line);
  }

  /// Plain puts on the hub, one commit.
  void HubPut(const std::vector<std::pair<std::string, std::string>>& entries) {
    auto batch = CallExternal(0, hub_, &TupleKeyStore::CreateWriteBatch);
    for (const auto& [key, value] : entries) {
      batch->Put(T(key), T(value));
    }
    CallExternal(0, hub_, &TupleKeyStore::Commit, batch);
  }

  /// The client's App keys between the two (as plain texts), read from the
  /// stages below its synchroniser.
  std::vector<std::string> ClientKeys(const std::string& begin, const std::string& end) {
    std::vector<std::string> keys;
    On([&] {
      StageQuery query(AppRange(begin, end), kNoSnapshotId, UINT64_MAX, UINT64_MAX);
      std::unique_ptr<StageIterator> found = FindStage<StageAccessor>(clientIndex_.get())->GetIterator(query);
      for (found->MoveFirst(); found->IsValid(); found->MoveNext()) {
        keys.push_back(found->GetKey().Unbox().Get(0).TextAsString());
      }
    });
    return keys;
  }

  void StopHub() { system_.StopActor(hub_, test_support::kDeadline); }

  /// Answers (fails) every wait of the client actor's calls, in a call of
  /// that actor, as the cache's close does; what the test built waits on.
  virtual void ReleaseWaits() {}

  TempDir dir_;
  Logger parent_{"MetaStore"};
  std::shared_ptr<LMDBStore> hubLmdb_;
  std::shared_ptr<LMDBStore> clientLmdb_;
  std::shared_ptr<ClientEdge> edge_;
  std::shared_ptr<ClientSync> clientSync_;
  std::shared_ptr<MetaStoreIndex> clientIndex_;
  MetaStore* clientStore_ = nullptr;
  ClientHost* clientActor_ = nullptr;
  ActorSystem system_;
  ActorRef hub_;
  ActorRef client_;

 private:
  static std::shared_ptr<LMDBStore> OpenLmdb(const boost::filesystem::path& path) {
    auto lmdb = std::make_shared<LMDBStore>(std::make_shared<TupleComparator>(), LMDBStore::kDefaultEnvironmentFlags,
                                            nullptr);
    lmdb->Open(path, PersistentKeyStore::ResourcePolicy::Keep);
    return lmdb;
  }

  void StartHub() {
    hubLmdb_ = OpenLmdb(dir_.Path() / "hub");
    MetaStoreParams params;
    params.keyStore = hubLmdb_;
    auto store = std::make_shared<std::unique_ptr<MetaStore>>(std::make_unique<MetaStore>(params));
    (*store)->AddStage(std::make_shared<MetaStoreAdapter>(parent_, hubLmdb_, 0));
    (*store)->AddStage(std::make_shared<ServerMetaStoreVersion>(parent_, 0, std::vector<BoxedRange>(), false));
    (*store)->AddStage(std::make_shared<MetaStoreIndex>(parent_));
    (*store)->AddStage(std::make_shared<MetaStoreProcedure>(parent_));
    (*store)->AddStage(std::make_shared<SyncTest::TestSynchronizer>(parent_, 0));
    (*store)->LinkStages();
    hub_ = system_.CreateActorOf(system_.GetDispatcher(), "Hub",
                                 [store] { return new MetaStoreActor(std::move(*store), nullptr); });
    MetaStoreProcControl::Procedure procedure = RangeProcedure;
    CallExternal(0, hub_, &MetaStoreProcControl::RegisterProcedure, std::string("Range"), procedure);
    MetaStoreProcControl::Procedure two = TwoRangesProcedure;
    CallExternal(0, hub_, &MetaStoreProcControl::RegisterProcedure, std::string("Two"), two);
    // Answers the message priority its call arrived with.
    MetaStoreProcControl::Procedure priority = [](MetaStoreProcContext* context, const ProcParams&) {
      context->SetResult(
          T(std::to_string(static_cast<int>(ResumableActorHostBase::currentActor->GetCurrentPriority()))));
    };
    CallExternal(0, hub_, &MetaStoreProcControl::RegisterProcedure, std::string("Priority"), priority);
  }

  void StartClient() {
    clientLmdb_ = OpenLmdb(dir_.Path() / "client");
    MetaStoreParams params;
    params.keyStore = clientLmdb_;
    auto store = std::make_shared<std::unique_ptr<MetaStore>>(std::make_unique<MetaStore>(params));
    clientStore_ = store->get();
    // The cache's records go to the stages below the cache only: the index
    // stage and the adapter, which the registry works on.
    (*store)->AddStage(std::make_shared<MetaStoreAdapter>(parent_, clientLmdb_, 0));
    clientIndex_ = std::make_shared<MetaStoreIndex>(parent_);
    (*store)->AddStage(clientIndex_);
    (*store)->AddStage(std::make_shared<NoSyncTime>(parent_));
    (*store)->AddStage(std::make_shared<ClientMetaStoreVersion>(parent_, 9));
    clientSync_ = std::make_shared<ClientSync>(parent_);
    (*store)->AddStage(clientSync_);
    edge_ = std::make_shared<ClientEdge>(parent_);
    (*store)->AddStage(edge_);
    (*store)->LinkStages();
    auto settings = std::make_shared<BasicSettings>();
    settings->Set("keyStore.PeriodicFlushInterval", 0);
    ActorRef hub = hub_;
    client_ = system_.CreateActorOf(system_.GetDispatcher(), "Client", [this, store, settings, hub] {
      clientActor_ = new ClientHost(std::move(*store), settings, hub);
      return clientActor_;
    });
    // The start (which opens the store) has run once a call is answered.
    On([this] { clientIndex_->RegisterIndex(CacheIndexKeys::MakeCacheTimeIndexBuilder()); });
  }
};

/// The fixture with a prefetch manager on the client actor, wired as the
/// cache stage wires it: the registry over the client's index stage, the
/// client store as the applier (each applied range registered as cached,
/// as the client synchroniser has it), a counting cache time, the hub time
/// of a dirty-data view, a barrier of the client actor and a manual clock.
class ManagerFixture : public FetchFixture {
 protected:
  ManagerFixture() {
    On([this] {
      StageAccessor* accessor = FindStage<StageAccessor>(clientIndex_.get());
      registry_ = std::make_unique<CacheRegistry>(
          accessor, clientIndex_.get(), [this] { return cacheTime_.NextCacheTime(); }, parent_);
      barrier_ = std::make_unique<Barrier>(CurrentActor());
      clientSync_->applied = [this](const BoxedRange& range) {
        MetaStoreUpdates set;
        registry_->UpdateRanges({RangeUpdate{RangeUpdate::kAdd, range}}, &set, cacheTime_.NextCacheTime());
        clientIndex_->PrepareUpdates({&set});
        clientIndex_->CommitUpdates({&set});
      };
      manager_ = std::make_unique<CachePrefetchManager>(Params(accessor));
      manager_->SetSyncStore(edge_->adapter);
    });
  }
  ~ManagerFixture() override {
    On([this] {
      ReleaseWaits();
      manager_.reset();
    });
  }

  /// As the cache stage closes: its live state first, then the manager,
  /// which fails its waiters and the barrier's.
  void ReleaseWaits() override {
    live_->SetClosed();
    if (manager_) {
      manager_->Close();
    }
  }

  CachePrefetchManagerParams Params(StageAccessor* accessor) {
    CachePrefetchManagerParams params;
    params.parentLogger = &parent_;
    params.registry = registry_.get();
    params.indexControl = clientIndex_.get();
    params.dataApplier = clientStore_;
    params.dirtyData = &dirty_;
    params.cacheTimeManager = &cacheTime_;
    params.lowerAccessor = accessor;
    params.barrier = barrier_.get();
    params.liveState = live_;
    params.clock = clock_;
    return params;
  }

  /// A client fetch of the range at the cache time.
  CachePrefetchManager::ResultFuture Fetch(const BoxedRange& range, uint64_t cacheTime = 0) {
    return manager_->FetchRange(StageQuery(BoxedRange(range), kNoSnapshotId, UINT64_MAX, UINT64_MAX), cacheTime);
  }
  static RemoteStageProcResult Await(const CachePrefetchManager::ResultFuture& future) {
    return future->Get(*CurrentActor());
  }
  /// "a,b,c" of the plain keys of an answer's data sets.
  static std::string KeysOf(RemoteStageProcResult& result) {
    std::string keys;
    for (FetchResult& data : result.results) {
      StageIterator* entries = data.GetIterator();
      for (entries->MoveFirst(); entries->IsValid(); entries->MoveNext()) {
        if (!keys.empty()) {
          keys += ",";
        }
        keys += entries->GetKey().Unbox().Get(0).TextAsString();
      }
    }
    return keys;
  }

  CountingCacheTime cacheTime_;
  HubTimeOnly dirty_;
  std::shared_ptr<LiveState> live_ = std::make_shared<LiveState>();
  std::shared_ptr<FetchClock> clock_ = std::make_shared<FetchClock>();
  std::unique_ptr<CacheRegistry> registry_;
  std::unique_ptr<Barrier> barrier_;
  std::unique_ptr<CachePrefetchManager> manager_;
};

}  // namespace FetchTest
