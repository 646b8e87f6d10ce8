// The actor through which the block pipeline reaches object storage. It
// serves the object-store interfaces like a store and sends every call on to
// the stage below it, adding what a store does not do: reads and writes wait
// in two throttlers whose concurrency follows a congestion window, failed
// calls are retried with a growing delay, the store's reachability is
// watched (calls are refused while it is lost) and every kind of call is
// counted.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Actors/CallableActor.h"
#include "Actors/Throttler.h"
#include "Common/Proxy/ProxyObserver.h"
#include "Common/Proxy/ProxyResolver.h"
#include "Common/Proxy/TcpProxyConfig.h"
#include "ConfigManager/Configurable.h"
#include "ObjectStore/Interface/ObjectStore.h"
#include "ObjectStore/Interface/RouterStats.h"
#include "ObjectStore/ObjectStoreScheduler/CongestionControl.h"
#include "ObjectStore/ObjectStoreScheduler/OperationObserver.h"
#include "ObjectStore/ObjectStoreScheduler/OperationStats.h"
#include "ObjectStore/ObjectStoreScheduler/TimeoutRetryStrategy.h"

/// How the scheduler sees the store.
enum class ConnectionState : uint32_t {
  Initial = 0,
  Connected = 1,
  Lost = 2,
};

/// The answer of GetPerformance.
struct ObjectStorePerformance {
  OperationStats get;
  OperationStats put;
  OperationStats delete_;
  OperationStats list;
  uint64_t totalGetBytes = 0;
  uint64_t totalPutBytes = 0;
  uint64_t totalListEntries = 0;
};

/// The answer of GetInfo.
struct ObjectStoreInfo {
  bool accessible = true;
  uint32_t getWindow = 0;
  uint32_t putWindow = 0;
  uint32_t getMaxRequests = 0;
  uint32_t putMaxRequests = 0;
  uint8_t getLatencyLevel = 0;
  uint8_t putLatencyLevel = 0;
};

/// The scheduler's own control interface.
class ObjectStoreSchedulerBase {
 public:
  virtual ~ObjectStoreSchedulerBase() = default;
  /// The probe timer: probes the store when nothing ran for a ping period,
  /// then comes back after another period.
  virtual void Ping() = 0;
  /// Probes the store now (unless disconnected); the outcome moves the state.
  virtual void CheckConnectionState() = 0;
  /// The rate-limiter tick, sent by the scheduler to itself.
  virtual void ClockTick() = 0;
  virtual ObjectStorePerformance GetPerformance() const = 0;
  virtual ObjectStoreInfo GetInfo() = 0;
  virtual ConnectionState GetConnectionState() const = 0;
  virtual void SetGetConfig(const ObjectStoreSchedulerConfig& config) = 0;
  virtual void SetPutConfig(const ObjectStoreSchedulerConfig& config) = 0;
  virtual void SetMaxRetryTime(uint64_t milliseconds) = 0;
  virtual void Connect() = 0;
  virtual void Disconnect() = 0;
  /// Moves the store to the next proxy the resolver offers for its address
  /// while the store cannot be reached.
  virtual void TryReconfigureProxySettings() = 0;
  /// A proxy resolution has finished: a move to its proxies is queued
  /// unless one is.
  virtual void OnProxyResolved() = 0;
};

/// Who hears of the scheduler's connection state and windows. A new handler
/// is told the current value at once; handlers run on the scheduler's thread.
class StoreSchedulerEventSource {
 public:
  using ConnectionHandler = std::shared_ptr<EventHandlerBase<bool>>;
  using WindowHandler = std::shared_ptr<EventHandlerBase<unsigned int>>;

  virtual ~StoreSchedulerEventSource() = default;
  virtual void AddConnectionHandler(const ConnectionHandler& handler) = 0;
  virtual void RemoveConnectionHandler(const ConnectionHandler& handler) = 0;
  virtual void AddDownloadWindowHandler(const WindowHandler& handler) = 0;
  virtual void RemoveDownloadWindowHandler(const WindowHandler& handler) = 0;
  virtual void AddUploadWindowHandler(const WindowHandler& handler) = 0;
  virtual void RemoveUploadWindowHandler(const WindowHandler& handler) = 0;
};

class CoalescingLogger;
class EventTracer;

class ObjectStoreScheduler
    : public CallableActor<ObjectStore, ObjectStoreConfig, HttpObjectStore, ObjectStoreSchedulerBase,
                           RemoteCacheControl, StoreSchedulerEventSource, Config::Configurable,
                           RouterStatsProvider> {
 public:
  enum class OperationOutcome : uint8_t {
    Failed = 0,
    Succeeded = 1,
    Cancelled = 2,
  };

  /// `configManager` serves ConfigManagerBase; the settings of the target
  /// named like this actor are read at start. `proxyResolver` (may be null:
  /// the store's proxy is left as it is) names the proxies of the store's
  /// address, resolved at start and tried in turn while the store is lost.
  /// An idle store is probed every `pingPeriodMs`. `dataBlockSize` sizes the
  /// throttlers' burst; `throttlerClock` is the clock of their rate budgets
  /// (empty: the steady clock).
  ObjectStoreScheduler(std::string bucketName, std::string objectPrefix, ActorRef downstream, ActorRef configManager,
                       std::unique_ptr<ProxyResolverBase> proxyResolver,
                       std::shared_ptr<const ObjectStore::ErrorRetryPolicy> policy, uint64_t pingPeriodMs,
                       bool congestionControl, uint64_t dataBlockSize, Throttler::Clock throttlerClock = {});

  /// The store's address for the proxy resolver: the last "protocol", "://"
  /// and the last "endpoint" of the parameters (each empty when absent).
  static std::string GetStoreUrl(const ConnectionParams& params);
  /// Puts `config` into the parameters' "proxy" pair: appended when there is
  /// none, its value replaced when it names a proxy, removed when `config`
  /// names none; the other pairs keep their order. Returns whether the
  /// parameters changed (a config equal to the current one changes nothing);
  /// each change is logged ("Enabling proxy ", "Disabling proxy ").
  bool UpdateProxyParameter(const TcpProxyConfig& config, ConnectionParams* params) const;
  ~ObjectStoreScheduler() override;

  void OnStart() override;
  void OnStop() override;

  // ObjectStore
  Type GetType() const override;
  std::string ConstructBucketName(std::string prefix, std::string kelsumId) const override;
  bool BucketExists(const std::string& bucket, const std::string& objectPrefix) override;
  void CreateBucket(const std::string& bucket, const std::string& objectPrefix) override;
  void EmptyBucket(const std::string& bucket) override;
  void DeleteBucket(const std::string& bucket, const std::string& objectPrefix) override;
  MemRange GetObject(const std::string& bucket, const std::string& key, BasicMutableBuffer* buffer, uint64_t offset,
                     GetObjectOptions options) override;
  void PutObject(const std::string& bucket, const std::string& key, MemRange data,
                 ObjectStoreRetryStrategy strategy) override;
  ObjectInfo HeadObject(const std::string& bucket, const std::string& key) override;
  void DeleteObject(const std::string& bucket, const std::string& key) override;
  std::vector<ObjectInfo> ListObjects(const std::string& bucket, const std::string& prefix,
                                      ListObjectsContext* context) override;

  // ObjectStoreConfig
  void Reconfigure(const ConnectionParams& params) override;
  void SetConcurrency(const ObjectStoreConcurrency& concurrency) override;
  void ResetConnections() override;
  ConnectionParams GetConnectionParams() const override;

  // HttpObjectStore
  MemRange GetObject(const std::string& url, const std::optional<std::string>& expectedChecksum,
                     BasicMutableBuffer* buffer, uint64_t offset, GetObjectOptions options) override;
  HeadObjectResult HeadObject(const std::string& url) override;
  HttpFileSizeResult FetchHttpFileSize(const std::string& url) override;

  // ObjectStoreSchedulerBase
  void Ping() override;
  void CheckConnectionState() override;
  void ClockTick() override;
  ObjectStorePerformance GetPerformance() const override;
  ObjectStoreInfo GetInfo() override;
  ConnectionState GetConnectionState() const override { return connectionState_; }
  void SetGetConfig(const ObjectStoreSchedulerConfig& config) override;
  void SetPutConfig(const ObjectStoreSchedulerConfig& config) override;
  void SetMaxRetryTime(uint64_t milliseconds) override;
  void Connect() override;
  void Disconnect() override;
  void TryReconfigureProxySettings() override;
  void OnProxyResolved() override;

  // RemoteCacheControl
  void ChangedRemoteCacheConfiguration(const std::optional<RemoteCacheConfiguration>& configuration) override;

  // RouterStatsProvider: the router's counters, asked of the stage below.
  RouterStats GetRouterStats() override;

  // StoreSchedulerEventSource
  void AddConnectionHandler(const ConnectionHandler& handler) override;
  void RemoveConnectionHandler(const ConnectionHandler& handler) override;
  void AddDownloadWindowHandler(const WindowHandler& handler) override;
  void RemoveDownloadWindowHandler(const WindowHandler& handler) override;
  void AddUploadWindowHandler(const WindowHandler& handler) override;
  void RemoveUploadWindowHandler(const WindowHandler& handler) override;

  // Config::Configurable
  void ApplySettings(const Config::SettingList& settings) override;
  Config::EffectiveConfigMap GetSettings() override;
  std::vector<std::pair<std::string, Config::ConfigApplyStatus>> GetExtraSettings() override;

 private:
  void Initialize();
  Config::SettingList FetchSettings();
  void CheckFilesystemState() const;
  void CheckHttpStoreState() const;

  template <typename Attempt, typename Hook>
  std::invoke_result_t<Attempt&> AwaitExecute(const char* name, ObjectStoreRetryStrategy mode, Attempt&& attempt,
                                              OperationStats* stats, Hook&& hook);
  /// The operation path after the gate: traced when the tracer records
  /// (`traceEntry` records the entry event with the identifier it is given),
  /// executed, errors logged and rethrown.
  template <typename Entry, typename Attempt, typename Hook>
  std::invoke_result_t<Attempt&> RunScheduled(const char* name, const std::string& logArgument, Entry&& traceEntry,
                                              ObjectStoreRetryStrategy mode, Attempt&& attempt,
                                              OperationStats* stats, Hook&& hook);
  /// One attempt through `throttler`: a retry goes ahead of first attempts,
  /// and a cancel of the incoming call fails the attempt while it waits.
  template <auto Method, typename... Args>
  auto ThrottledAttempt(const std::shared_ptr<Throttler>& throttler, bool& attempted, uint64_t size,
                        const Args&... args);
  /// One attempt sent straight to the stage below.
  template <auto Method, typename... Args>
  auto DirectAttempt(const Args&... args);

  void OnOperationStarted(OperationStats* stats, bool counted);
  void OnOperationFinished(OperationStats* stats, OperationOutcome outcome, bool counted);
  void OnOperationCompleted(OperationOutcome outcome, uint64_t generation);
  void SetConnectionState(OperationOutcome outcome, uint64_t generation);
  /// Tells the direction's window handlers its window, unless the store is
  /// lost (they heard 0 then).
  void TellWindow(const std::deque<WindowHandler>& handlers, const CongestionControl& control);
  void OnDownloadOutcome(OperationOutcome outcome);
  void OnUploadOutcome(OperationOutcome outcome);
  bool ApplyCongestionSignal(const std::string& direction, CongestionControl& control, OperationOutcome outcome);
  void SetLimiterConfig(const std::string& direction, CongestionControl& control,
                        const ObjectStoreSchedulerConfig& config);
  std::unique_ptr<CongestionControlStrategy> MakeStrategy() const;
  std::shared_ptr<Throttler> MakeThrottler(const CongestionControl& control, uint64_t rate) const;
  void SetUpLatencyAlerts(const Config::SettingList& settings);
  void SchedulePing();
  /// The observer's callback sends OnProxyResolved here; then the store's
  /// address is resolved.
  void InitialAsyncProxyResolution();
  void RequestProxyResolution(const std::string& url);
  void SetRateLimit(bool download, uint64_t rate);
  void EnsureRateLimiterRunning();
  /// Refills `throttler`; true asks for the next tick. A refill that throws
  /// (logged the first time its kind is seen) sets `failed` and asks for the
  /// next tick only while calls wait for budget: a later throttled call
  /// starts the tick again.
  bool RefillGoesOn(Throttler& throttler, bool& failed);

  Logger logger_{"ObjectScheduler"};
  ActorRef configManager_;
  std::unique_ptr<CongestionControl> getControl_;
  std::unique_ptr<CongestionControl> putControl_;
  EventTracer* tracer_ = nullptr;
  std::string bucketName_;
  std::string objectPrefix_;
  ActorRef downstream_;
  uint64_t pingPeriodMs_;
  uint64_t rateTickPeriodMs_ = 10;
  bool congestionControl_;
  uint64_t dataBlockSize_;
  Throttler::Clock throttlerClock_;
  std::deque<ConnectionHandler> connectionHandlers_;
  std::deque<WindowHandler> downloadWindowHandlers_;
  std::deque<WindowHandler> uploadWindowHandlers_;
  bool connectRequested_ = true;
  ConnectionState connectionState_ = ConnectionState::Initial;
  uint64_t operationsInFlight_ = 0;
  /// Wall-clock nanoseconds of the last completed operation.
  int64_t lastActivityTime_ = 0;
  OperationStats getStats_;
  OperationStats putStats_;
  OperationStats deleteStats_;
  OperationStats listStats_;
  uint64_t totalGetBytes_ = 0;
  uint64_t totalPutBytes_ = 0;
  uint64_t totalListEntries_ = 0;
  uint64_t reconfigurationCount_ = 0;
  std::shared_ptr<ThresholdLogger> getLatencyLogger_;
  std::shared_ptr<ThresholdLogger> putLatencyLogger_;
  std::shared_ptr<OperationObserver> getObserver_;
  std::shared_ptr<OperationObserver> putObserver_;
  std::shared_ptr<const ObjectStore::ErrorRetryPolicy> policy_;
  TimeoutRetryStrategy retryStrategy_;
  std::shared_ptr<Throttler> downloadThrottler_;
  std::shared_ptr<Throttler> uploadThrottler_;
  // The throttlers' rates, as they were last set.
  uint64_t downloadRate_ = Throttler::kUnlimitedRate;
  uint64_t uploadRate_ = Throttler::kUnlimitedRate;
  // Repeated failures of one kind come out as one line per half hour.
  std::unique_ptr<CoalescingLogger> coalescingLogger_;
  bool rateLimiterRunning_ = false;
  bool rateLimiterTickScheduled_ = false;
  /// The kinds of refill failures logged so far.
  std::set<std::string> refillFailuresLogged_;
  /// The delay of the next tick while refills keep failing: doubled by each
  /// failing tick up to a second, 0 again after a tick without failure.
  uint64_t refillBackoffMs_ = 0;
  std::unique_ptr<ProxyResolverBase> proxyResolver_;
  std::shared_ptr<ProxyObserverBase> proxyObserver_;
  /// A TryReconfigureProxySettings to itself is queued.
  bool proxyReconfigurationPending_ = false;
  /// Steady-clock nanoseconds of the last resolution asked for.
  int64_t lastProxyResolutionTime_ = 0;
};
