#include "MetaStore/MetaStore/ClientMetaStoreActor.h"

#include <exception>
#include <iterator>
#include <string>
#include <utility>

#include <Poco/Dynamic/Var.h>

#include "Actors/ActorCall.h"
#include "Actors/ActorHost.h"
#include "Common/Exceptions.h"
#include "Common/GuardedExecution.h"
#include "Common/Logging/Logger.h"
#include "Common/Logging/LoggingSystem.h"
#include "Common/Utils/ScopedAction.h"
#include "Common/Utils/Settings.h"
#include "ConfigManager/ConfigManagerBase.h"
#include "Actors/Throttler.h"
#include "MetaStore/MetaStore/BadStateMetaStore.h"
#include "MetaStore/MetaStore/MetaStoreRecords.h"
#include "MetaStore/MetaStore/StaleMetaObserversRegistry.h"

namespace {

constexpr uint32_t kDefaultFlushIntervalSeconds = 5;
constexpr uint32_t kMaxRemoteCallsInFlight = 4;

Throttler::Limits RemoteCallLimits() {
  Throttler::Limits limits;
  limits.maxInFlight = kMaxRemoteCallsInFlight;
  limits.burst = 0;
  limits.credits = 2;
  return limits;
}

}  // namespace

ClientMetaStoreActor::ClientMetaStoreActor(std::unique_ptr<MetaStoreInterfaces> store,
                                           std::shared_ptr<Settings> settings, ActorRef remoteStore,
                                           SyncSchedulerFactory schedulerFactory)
    : CallableActor(std::move(store), std::move(settings)),
      remoteStore_(std::move(remoteStore)),
      schedulerFactory_(std::move(schedulerFactory)),
      throttler_(std::make_shared<Throttler>(this, RemoteCallLimits())) {}

ClientMetaStoreActor::~ClientMetaStoreActor() { throttler_->Stop(); }

void ClientMetaStoreActor::OnStart() {
  try {
    StartUp();
  } catch (const std::exception& e) {
    ORVIK_LOG_ERROR(ActorLogger(), "Failed to start: " << e.what());
    // The scheduler drives the synchroniser of the store that goes now.
    syncScheduler_.reset();
    std::unique_ptr<MetaStoreInterfaces>& store = Store();
    if (store) {
      ExecuteSafe([&store] { store->Close(); });
    }
    // The old store goes only after the replacement is in place.
    std::unique_ptr<MetaStoreInterfaces> failed = std::move(store);
    store = std::make_unique<BadStateMetaStore>(std::current_exception());
    failed.reset();
  }
}

void ClientMetaStoreActor::StartUp() {
  if (!remoteStore_) {
    remoteStore_ = FindActor("RemoteKeystore");
  }
  if (remoteStore_) {
    // With a session that reports the hub connection, the stages get the
    // hub only once it says the connection is up: a start while the hub is
    // out of reach opens the local store and serves it. Without one nothing
    // would ever report it, so the connection counts as up.
    if (!FindActor("ServerSession")) {
      RequireStore().SetSyncStore(this);
    }
    CreateSyncScheduler();
  }
  auto registry = std::make_unique<StaleMetaObserversRegistry>();
  std::swap(staleObservers_, registry);
  registry.reset();
  RequireStore().SetExternalMetaListener(staleObservers_.get());
  MetaStoreActor::OnStart();
  SetHeartbeatObserver(true);
  if (const std::shared_ptr<Settings>& settings = GetSettings()) {
    const Poco::Dynamic::Var interval =
        settings->Get("keyStore.PeriodicFlushInterval", kDefaultFlushIntervalSeconds);
    flushIntervalSeconds_ = interval.convert<uint32_t>();
  } else {
    flushIntervalSeconds_ = kDefaultFlushIntervalSeconds;
  }
  SchedulePeriodicFlush();
}

Logger& ClientMetaStoreActor::ActorLogger() {
  return GetHost() != nullptr ? GetHost()->GetLogger() : LoggingSystem::Instance();
}

void ClientMetaStoreActor::CreateSyncScheduler() {
  if (!schedulerFactory_) {
    return;
  }
  std::unique_ptr<SyncScheduler> scheduler =
      schedulerFactory_(ActorLogger(), static_cast<ClientSynchronizerControl*>(&RequireStore()), GetSettings());
  std::swap(syncScheduler_, scheduler);
  scheduler.reset();
}

void ClientMetaStoreActor::OnStop() {
  ExecuteSafe([this] {
    if (syncScheduler_) {
      syncScheduler_->SuspendSync();
    }
  });
  ExecuteSafe([this] { SetHeartbeatObserver(false); });
  ExecuteSafe([this] {
    if (Store()) {
      Store()->SetExternalMetaListener(nullptr);
    }
  });
  ExecuteSafe([this] {
    std::unique_ptr<StaleMetaObserversRegistry> registry = std::move(staleObservers_);
    registry.reset();
  });
  ExecuteSafe([this] { MetaStoreActor::OnStop(); });
}

void ClientMetaStoreActor::SetHeartbeatObserver(bool add) {
  ActorRef session = FindActor("ServerSession");
  if (!session) {
    return;
  }
  ActorRef self = GetSelf().lock();
  if (add) {
    AwaitCall(*this, GetCurrentPriority(), session, &Heartbeat::AddObserver, self);
  } else {
    AwaitCall(*this, GetCurrentPriority(), session, &Heartbeat::RemoveObserver, self);
  }
}

void ClientMetaStoreActor::SchedulePeriodicFlush() {
  if (flushIntervalSeconds_ == 0) {
    return;
  }
  ActorRef self = GetSelf().lock();
  if (!self) {
    return;
  }
  static_cast<void>(CallAsyncDelayed(*this, GetCurrentPriority(), static_cast<int64_t>(flushIntervalSeconds_) * 1000,
                                     self, &ClientMetaStoreInternal::PeriodicFlush));
}

void ClientMetaStoreActor::PeriodicFlush() {
  // The next flush follows one interval after this one, however it ends.
  ScopedAction next([this] { ExecuteSafe([this] { SchedulePeriodicFlush(); }); });
  RequireStore().Flush();
}

void ClientMetaStoreActor::NotifyStaleMetadata() { RequireStore().OnStaleMetadata(); }
void ClientMetaStoreActor::FlushAccessTimeCache() { RequireStore().FlushCacheAccessTimes(); }

template <typename M, typename... Args>
void ClientMetaStoreActor::SendNow(MessagePriority priority, FutureMessage::CompleteCallback callback, M method,
                                   Args&&... args) {
  ActorRef target = remoteStore_;
  auto future = MakeQueryCall(*this, priority, target, method, std::forward<Args>(args)...);
  // Runs at once when the answer has already been delivered.
  if (callback) {
    future->Then(std::move(callback));
  }
}

void ClientMetaStoreActor::FetchDataAsync(MessagePriority priority, const FetchQuery& query,
                                          FutureMessage::CompleteCallback callback) {
  if (priority < 0) {
    static_cast<void>(throttler_->Async(ExecParams{priority, 0, 0}, std::move(callback), remoteStore_,
                                        &SyncStore::FetchData, query));
    return;
  }
  SendNow(priority, std::move(callback), &SyncStore::FetchData, query);
}

void ClientMetaStoreActor::ApplyDataAsync(MessagePriority priority, StageKeyRangeData* data,
                                          const StageStoreTime& time, FutureMessage::CompleteCallback callback) {
  if (pushGate_ != nullptr) {
    pushGate_->CheckPush();
  }
  SendNow(priority, std::move(callback), &SyncStore::ApplyData, data, time);
}

void ClientMetaStoreActor::InvokeStageProcAsync(MessagePriority priority, const ProcParams& params,
                                                FutureMessage::CompleteCallback callback) {
  if (priority < 0) {
    static_cast<void>(throttler_->Async(ExecParams{priority, 0, 0}, std::move(callback), remoteStore_,
                                        &SyncStore::InvokeStageProc, params));
    return;
  }
  SendNow(priority, std::move(callback), &SyncStore::InvokeStageProc, params);
}

FetchResult ClientMetaStoreActor::AwaitFetchData(const FetchQuery& query) {
  return AwaitCall(*this, GetCurrentPriority(), remoteStore_, &SyncStore::FetchData, query);
}

ApplyDataResult ClientMetaStoreActor::AwaitApplyData(StageKeyRangeData* data, const StageStoreTime& time) {
  if (pushGate_ != nullptr) {
    pushGate_->CheckPush();
  }
  // The answer is taken as it comes, whatever the gate says by then: the hub
  // holds what it answered for, and a push refused now would leave the
  // node's changes both at the hub and counted unsent, for a drop to take
  // back here while every other node reads them. Sent while the gate let it
  // go, the push reached the hub while the locks were the node's (a process
  // stopped between the gate's answer and the send is the one case the
  // lease's margin does not cover).
  return AwaitCall(*this, GetCurrentPriority(), remoteStore_, &SyncStore::ApplyData, data, time);
}

StageProcResult ClientMetaStoreActor::AwaitInvokeStageProc(const ProcParams& params) {
  return AwaitCall(*this, GetCurrentPriority(), remoteStore_, &SyncStore::InvokeStageProc, params);
}

void ClientMetaStoreActor::SetPushGate(std::shared_ptr<const PushGate> gate) { pushGate_ = std::move(gate); }

void ClientMetaStoreActor::StartServices(ActorRef configManager) {
  const std::string name = GetHost() != nullptr ? GetHost()->GetName() : std::string();
  Config::SettingList settings = AwaitCall(*this, GetCurrentPriority(), configManager,
                                           &ConfigManagerBase::RegisterObserver, name, std::string("MetaStore"));
  Config::SettingList migration = AwaitCall(*this, GetCurrentPriority(), configManager,
                                            &ConfigManagerBase::RegisterObserver, name, std::string("FsMigration"));
  settings.insert(settings.end(), std::make_move_iterator(migration.begin()),
                  std::make_move_iterator(migration.end()));
  RequireStore().OnConfigChanged(settings);
  ResumeSync();
}

void ClientMetaStoreActor::StopServices() { SuspendSync(); }

void ClientMetaStoreActor::Synchronize() {
  if (syncScheduler_) {
    syncScheduler_->Synchronize();
  }
}

void ClientMetaStoreActor::Push() {
  if (syncScheduler_) {
    syncScheduler_->Push();
  }
}

void ClientMetaStoreActor::SuspendSync() {
  if (syncScheduler_) {
    syncScheduler_->SuspendSync();
  }
  RequireStore().SetEvictionEnabled(false);
}

void ClientMetaStoreActor::ResumeSync() {
  if (syncScheduler_) {
    syncScheduler_->ResumeSync();
  }
  RequireStore().SetEvictionEnabled(true);
}

void ClientMetaStoreActor::SynchronizeAndReschedule() {
  if (syncScheduler_) {
    syncScheduler_->SynchronizeAndReschedule();
  }
}

SynchronizerControl::SyncStatus ClientMetaStoreActor::GetSyncStatus() const {
  if (syncScheduler_) {
    return syncScheduler_->GetSyncStatus();
  }
  SyncStatus status;
  status.fullSyncActive = 0;
  status.progressPercent = 100;
  return status;
}

void ClientMetaStoreActor::OnHeartbeat(bool connected) {
  if (remoteStore_) {
    RequireStore().SetSyncStore(connected ? this : nullptr);
  }
  if (syncScheduler_) {
    syncScheduler_->SetEnabled(connected);
  }
  RequireStore().SetEvictionEnabled(connected);
  SetOfflineMode(!connected);
}

void ClientMetaStoreActor::RegisterRequestBuilder(RequestBuilder builder) {
  RequireStore().RegisterRequestBuilder(std::move(builder));
}
void ClientMetaStoreActor::RegisterCachePrefetcher(std::unique_ptr<CachePrefetcher> prefetcher) {
  RequireStore().RegisterCachePrefetcher(std::move(prefetcher));
}
void ClientMetaStoreActor::SetOfflineMode(bool offline) { RequireStore().SetOfflineMode(offline); }
void ClientMetaStoreActor::SetEvictionEnabled(bool enabled) { RequireStore().SetEvictionEnabled(enabled); }
void ClientMetaStoreActor::DropCache() { RequireStore().DropCache(); }
void ClientMetaStoreActor::PinRanges(const std::vector<TupleRange>& ranges, MetaStorePinType type) {
  RequireStore().PinRanges(ranges, type);
}
void ClientMetaStoreActor::UnpinRanges(const std::vector<TupleRange>& ranges) { RequireStore().UnpinRanges(ranges); }
uint64_t ClientMetaStoreActor::GetCacheSize() const { return RequireStore().GetCacheSize(); }
void ClientMetaStoreActor::FetchRange(const TupleRange& range) { RequireStore().FetchRange(range); }
void ClientMetaStoreActor::SetForcedEviction(bool forced) { RequireStore().SetForcedEviction(forced); }
void ClientMetaStoreActor::EvictMetadata() { RequireStore().EvictMetadata(); }
uint32_t ClientMetaStoreActor::RegisterEvictionObserver(const RangeFilter& filter, ActorRef observer) {
  return RequireStore().RegisterEvictionObserver(filter, std::move(observer));
}
void ClientMetaStoreActor::DeregisterEvictionObserver(uint32_t id) { RequireStore().DeregisterEvictionObserver(id); }

StaleMetaObserversRegistry& ClientMetaStoreActor::RequireRegistry() const {
  if (!staleObservers_) {
    ORVIK_THROW(InvalidStateException("No stale-metadata observers are kept now"));
  }
  return *staleObservers_;
}

uint32_t ClientMetaStoreActor::RegisterStaleMetaObserver(const ActorRef& observer) {
  return RequireRegistry().RegisterStaleMetaObserver(observer);
}
void ClientMetaStoreActor::DeregisterStaleMetaObserver(uint32_t id) {
  RequireRegistry().DeregisterStaleMetaObserver(id);
}
