// The stage between the object-store scheduler and the stores that talk to
// object storage. It owns four stores: the kelsum's object store and an HTTP
// store, each once reaching object storage directly and once through the
// remote cache. Object reads go through the cache while the policy prefers
// it and the cache answers, else directly; a failed cache read is repeated
// directly. Everything else goes to the direct stores, and configuration
// calls to the stores in use. Both object-store paths are probed
// periodically.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Actors/ActorEvent.h"
#include "Actors/CallableActor.h"
#include "Actors/Fwd.h"
#include "ObjectStore/Interface/ObjectStore.h"
#include "ObjectStore/Interface/RouterStats.h"

/// How a path to object storage was last seen.
enum class ObjectStoreConnectionState : uint32_t {
  Initial = 0,  ///< nothing has completed on the path yet
  Established = 1,
  Lost = 2,
};

enum class RouterPolicy : uint8_t {
  PreferCache = 0,
  DirectOnly = 1,
};

/// "PreferCache" or "DirectOnly".
std::string RouterPolicyName(RouterPolicy policy);

/// Probes the paths the router uses.
class HealthBase {
 public:
  virtual ~HealthBase() = default;
  virtual void CheckHealth() = 0;
};

/// Builds a store actor: one reaching object storage directly for an empty
/// configuration, through the remote cache for a configuration.
using ObjectStoreFactory = std::function<ActorBuilder(const std::optional<RemoteCacheConfiguration>&)>;
using HttpStoreFactory = std::function<ActorBuilder(const std::optional<RemoteCacheConfiguration>&)>;

/// One resumable actor: every operation, probe continuation and delayed
/// check runs in its context, so its state takes no lock. While a call
/// awaits a store, other calls run; nothing waits behind another read.
class ObjectStoreRouter : public CallableActor<ObjectStore, HttpObjectStore, ObjectStoreConfig, HealthBase,
                                               RemoteCacheControl, RouterStatsProvider> {
 public:
  enum class StoreType : uint8_t { Direct = 0, Cache = 1 };

  /// Hands a delayed call to the router itself (`self`) to whatever delivers
  /// it after `delayMs`; empty: the actor system's timer.
  using DelayedSend = std::function<void(int64_t delayMs, const ActorRef& self, std::unique_ptr<Message> call)>;

  /// Creates no store: they are made at start. `healthCheckIntervalMs` runs
  /// from the end of one check to the start of the next.
  ObjectStoreRouter(ObjectStoreFactory makeObjectStore, HttpStoreFactory makeHttpStore,
                    std::optional<RemoteCacheConfiguration> remoteCacheConfiguration, std::string bucketName,
                    std::string objectPrefix, uint64_t healthCheckIntervalMs, DelayedSend sendDelayed = {});
  ~ObjectStoreRouter() override;

  /// Creates the four stores, named after the router (N): "N.Direct",
  /// "N.Cache", "HttpN.Direct", "HttpN.Cache", and runs the first health
  /// check; reads wait until it has completed.
  void OnStart() override;
  /// Stops the four stores, each with a wait of up to 300 seconds.
  void OnStop() override;

  // ObjectStore: GetObject is routed, the rest goes to the direct store.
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

  // HttpObjectStore: GetObject is routed, the rest goes to the direct store.
  MemRange GetObject(const std::string& url, const std::optional<std::string>& expectedChecksum,
                     BasicMutableBuffer* buffer, uint64_t offset, GetObjectOptions options) override;
  HeadObjectResult HeadObject(const std::string& url) override;
  HttpFileSizeResult FetchHttpFileSize(const std::string& url) override;

  // ObjectStoreConfig: the first three go to the direct stores and, while
  // the cache is preferred, to the cache stores too, all sent before any
  // answer is awaited; once all have answered, the first failure (in that
  // order) is rethrown.
  void Reconfigure(const ConnectionParams& params) override;
  void SetConcurrency(const ObjectStoreConcurrency& concurrency) override;
  void ResetConnections() override;
  ConnectionParams GetConnectionParams() const override;

  // HealthBase
  /// Probes the direct path (and the cache path while the cache is
  /// preferred) and arms the next check. Under DirectOnly a failed probe
  /// fails the check; under PreferCache probe failures only mark the paths.
  void CheckHealth() override;

  // RemoteCacheControl
  /// Tells the cache object store, then the cache HTTP store, and switches
  /// the policy; an error of either store leaves the policy as it was.
  void ChangedRemoteCacheConfiguration(const std::optional<RemoteCacheConfiguration>& configuration) override;

  // RouterStatsProvider
  RouterStats GetRouterStats() override;

 private:
  /// The route of one read, or ObjectStoreInaccessibleException.
  StoreType SelectStoreForGet(const GetObjectOptions& options, bool isHttp) const;
  /// One routed read of either kind: from the cache when the route says so,
  /// else or after a cache failure it may fall back from, directly; with the
  /// counts and the stores' states. `read` makes the read through the store
  /// it is given.
  template <typename Read>
  MemRange RouteGet(bool isHttp, GetObjectOptions options, const ActorRef& cacheStore, const ActorRef& directStore,
                    const Read& read);
  /// Sends BucketExists to `store` and moves `state` with its answer, in the
  /// router's context.
  std::shared_ptr<Future<bool>> CheckStoreHealth(const ActorRef& store, const char* name,
                                                 ObjectStoreConnectionState* state);
  /// Sends a call of ObjectStoreConfig to every store in use and awaits all.
  template <typename M, typename... Args>
  void FanOut(M method, const Args&... args);
  void ArmNextCheck();
  const Logger& Log() const;

  const ObjectStoreFactory makeObjectStore_;
  const HttpStoreFactory makeHttpStore_;
  const std::optional<RemoteCacheConfiguration> remoteCacheConfiguration_;
  ActorRef directStore_;
  ActorRef cacheStore_;
  ActorRef directHttpStore_;
  ActorRef cacheHttpStore_;
  ObjectStoreConnectionState directState_ = ObjectStoreConnectionState::Initial;
  ObjectStoreConnectionState cacheState_ = ObjectStoreConnectionState::Initial;
  RouterPolicy policy_;
  const uint64_t healthCheckIntervalMs_;
  RouterStats stats_;
  const std::string bucketName_;
  const std::string objectPrefix_;
  ActorEvent startedEvent_;
  const DelayedSend sendDelayed_;
};
