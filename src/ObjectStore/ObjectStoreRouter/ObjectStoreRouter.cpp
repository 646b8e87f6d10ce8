/*
 * Sends reads either through the remote cache or directly to storage, and passes the other storage
 * calls to the direct stores. OnStart creates four child actors, a direct and a cache one for
 * object access and for URL access, and then starts the first health check. RouteGet waits for
 * that check, chooses a route from policy_ and the last known connection states, and may repeat a
 * failed cache read on the direct route. Both reads and probes write those states, and CheckHealth
 * rearms itself after each run. Configuration calls fan out to the stores.
 */
#include "ObjectStore/ObjectStoreRouter/ObjectStoreRouter.h"

#include <chrono>
#include <exception>
#include <utility>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "Actors/CallAsync.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/Logger.h"
#include "Common/Utils/ScopedAction.h"

namespace {

constexpr std::chrono::seconds kStoreStopTimeout{300};

// For the health checks the router sends to itself, whose answers nobody awaits; what a probe
// found is already recorded in the connection states.
void Consume(FutureMessage* answer) { answer->SetConsumed(); }

}  // namespace

std::string RouterPolicyName(RouterPolicy policy) {
  return policy == RouterPolicy::PreferCache ? "PreferCache" : "DirectOnly";
}

// policy_ is derived from the member remoteCacheConfiguration_, as the parameter has been moved
// from. That member must therefore be declared before policy_, since members initialise in
// declaration order whatever the order of this list. The factories are only stored here; OnStart
// calls them.
ObjectStoreRouter::ObjectStoreRouter(ObjectStoreFactory makeObjectStore, HttpStoreFactory makeHttpStore,
                                     std::optional<RemoteCacheConfiguration> remoteCacheConfiguration,
                                     std::string bucketName, std::string objectPrefix,
                                     uint64_t healthCheckIntervalMs, DelayedSend sendDelayed)
    : makeObjectStore_(std::move(makeObjectStore)),
      makeHttpStore_(std::move(makeHttpStore)),
      remoteCacheConfiguration_(std::move(remoteCacheConfiguration)),
      policy_(remoteCacheConfiguration_ ? RouterPolicy::PreferCache : RouterPolicy::DirectOnly),
      healthCheckIntervalMs_(healthCheckIntervalMs),
      bucketName_(std::move(bucketName)),
      objectPrefix_(std::move(objectPrefix)),
      startedEvent_(this, false),
      sendDelayed_(std::move(sendDelayed)) {}

ObjectStoreRouter::~ObjectStoreRouter() = default;

// Needs the host, so it cannot be used from the constructor.
const Logger& ObjectStoreRouter::Log() const { return GetHost()->GetLogger(); }

// -- Life cycle -----------------------------------------------------------------------------------

void ObjectStoreRouter::OnStart() {
  ORVIK_LOG_INFO(Log(), "Started with policy: " << RouterPolicyName(policy_));
  ActorSystem* system = GetActorSystem();
  const std::string& name = GetHost()->GetName();
  // A router named "Store" gets the children "Store.Direct", "Store.Cache", "HttpStore.Direct" and
  // "HttpStore.Cache".
  directStore_ = system->CreateActorOf(system->GetDispatcher(), name + ".Direct", makeObjectStore_(std::nullopt));
  // The cache stores are created even without a cache configuration, so that
  // ChangedRemoteCacheConfiguration has actors to address when the cache is turned on later.
  cacheStore_ =
      system->CreateActorOf(system->GetDispatcher(), name + ".Cache", makeObjectStore_(remoteCacheConfiguration_));
  directHttpStore_ =
      system->CreateActorOf(system->GetDispatcher(), "Http" + name + ".Direct", makeHttpStore_(std::nullopt));
  cacheHttpStore_ = system->CreateActorOf(system->GetDispatcher(), "Http" + name + ".Cache",
                                          makeHttpStore_(remoteCacheConfiguration_));
  // Reads wait for the first check, so that they see what the probes found.
  MakeQueryCall(*this, GetCurrentPriority(), GetSelf().lock(), &HealthBase::CheckHealth)
      ->Then([this](FutureMessage* answer) {
        answer->SetConsumed();
        // Set whether the check succeeded or failed. Otherwise a store that is down at start would
        // leave the reads waiting in RouteGet instead of giving them an error or the other route.
        startedEvent_.Set();
      });
}

void ObjectStoreRouter::OnStop() {
  if (Log().IsEnabled(LogLevel::kDebug)) {
    const StoreGetStats& objects = stats_.objectStore;
    const StoreGetStats& http = stats_.httpStore;
    ORVIK_LOG_DEBUG(Log(),
                    "Stopping. Stats - Direct GETs: " << objects.directGets << ", Cache GETs: " << objects.cacheGets
                                                      << ", Cache GET fallbacks: " << objects.cacheGetFallbacks);
    ORVIK_LOG_DEBUG(Log(),
                    "Stopping. HTTP Stats - Direct GETs: " << http.directGets << ", Cache GETs: " << http.cacheGets
                                                           << ", Cache GET fallbacks: " << http.cacheGetFallbacks);
  }
  ActorSystem* system = GetActorSystem();
  for (const ActorRef& store : {directStore_, cacheStore_, directHttpStore_, cacheHttpStore_}) {
    // A reference is null when OnStart did not get as far as creating that store.
    if (store != nullptr) {
      system->StopActor(store, kStoreStopTimeout);
    }
  }
  CallableActor::OnStop();
}

// -- Routed reads ---------------------------------------------------------------------------------

ObjectStoreRouter::StoreType ObjectStoreRouter::SelectStoreForGet(const GetObjectOptions& options,
                                                                  bool isHttp) const {
  // Once a failed cache read has set the state to Lost, reads go direct until a probe, or a cache
  // read already under way, succeeds.
  if (policy_ == RouterPolicy::PreferCache && cacheState_ == ObjectStoreConnectionState::Established) {
    return StoreType::Cache;
  }
  // directState_ is learned from bucket probes and object reads, which say nothing about the host
  // of an arbitrary URL, so HTTP reads are not held back by it.
  if (!isHttp && directState_ != ObjectStoreConnectionState::Established) {
    ORVIK_THROW(ObjectStoreInaccessibleException());
  }
  // The cache is out of use at this point, and such a read must fail rather than go direct
  // unnoticed.
  if (options.cacheOnly) {
    ORVIK_THROW(ObjectStoreInaccessibleException());
  }
  return StoreType::Direct;
}

// Shared by both GetObject overloads; `read` sends the actual call to the store it is given. Other
// calls of the router run while a read is parked, so the connection states may change between
// choosing the route and handling its result.
template <typename Read>
MemRange ObjectStoreRouter::RouteGet(bool isHttp, GetObjectOptions options, const ActorRef& cacheStore,
                                     const ActorRef& directStore, const Read& read) {
  startedEvent_.Await();
  bool servedByCache = false;
  bool cacheHit = false;
  // Locals stand in for result pointers the caller left null, so the code below can use them
  // unchecked. They live in this frame, which is sound because each read is awaited before the
  // function returns.
  if (options.servedByCache == nullptr) {
    options.servedByCache = &servedByCache;
  }
  if (options.cacheHit == nullptr) {
    options.cacheHit = &cacheHit;
  }
  StoreGetStats& counts = isHttp ? stats_.httpStore : stats_.objectStore;
  if (SelectStoreForGet(options, isHttp) == StoreType::Cache) {
    // Only an ObjectStoreException can lead to the direct route; any other exception leaves at
    // once, with states and counters unchanged.
    try {
      const MemRange range = read(cacheStore, options);
      // A probe may have noted a loss while this read was parked; its success puts the cache back
      // in use.
      cacheState_ = ObjectStoreConnectionState::Established;
      ++counts.cacheGets;
      counts.cacheGetTotalBytes += range.Size();
      // When the caller passed no cacheHit and the store reports nothing, the local flag stays
      // false and the read counts as a miss.
      ++(*options.cacheHit ? counts.cacheHits : counts.cacheMisses);
      *options.servedByCache = true;
      return range;
    } catch (const ObjectStoreException& e) {
      // An object read falls back only while the direct store is known to
      // answer; an HTTP read always may.
      if (options.cacheOnly || (!isHttp && directState_ != ObjectStoreConnectionState::Established)) {
        // Leaves cacheState_ and the fallback count as they were.
        throw;
      }
      // A read that fails in the cache and then succeeds directly adds one here and one to
      // directGets, but nothing to cacheGets. If the direct read fails too, only the fallback is
      // counted.
      ++counts.cacheGetFallbacks;
      ORVIK_LOG_WARNING(Log(), (isHttp ? "Cache HTTP GetObject failed, falling back to direct: "
                                       : "Cache GetObject failed, falling back to direct: ")
                                   << GetExceptionMessage(e));
      // Spares the next reads a failing attempt: SelectStoreForGet passes over the cache from now
      // on.
      cacheState_ = ObjectStoreConnectionState::Lost;
    }
  }
  // Outside the handler: the direct read parks.
  const MemRange range = read(directStore, options);
  // Only an object read proves that the direct object store answers. A read that throws skips this
  // and leaves directState_ for the probes to correct.
  if (!isHttp) {
    directState_ = ObjectStoreConnectionState::Established;
  }
  ++counts.directGets;
  counts.directGetTotalBytes += range.Size();
  *options.servedByCache = false;
  return range;
}

MemRange ObjectStoreRouter::GetObject(const std::string& bucket, const std::string& key, BasicMutableBuffer* buffer,
                                      uint64_t offset, GetObjectOptions options) {
  return RouteGet(false, options, cacheStore_, directStore_,
                  [&](const ActorRef& store, const GetObjectOptions& routed) {
                    // `routed` must be passed on, not `options`: RouteGet has filled in its null
                    // result pointers and reads the hit flag back through them. Capturing by
                    // reference is enough, since RouteGet runs the lambda before it returns.
                    return AwaitCall(*this, GetCurrentPriority(), store, &ObjectStore::GetObject, bucket, key,
                                     buffer, offset, routed);
                  });
}

MemRange ObjectStoreRouter::GetObject(const std::string& url, const std::optional<std::string>& expectedChecksum,
                                      BasicMutableBuffer* buffer, uint64_t offset, GetObjectOptions options) {
  return RouteGet(true, options, cacheHttpStore_, directHttpStore_,
                  [&](const ActorRef& store, const GetObjectOptions& routed) {
                    // The expected checksum goes along on either route, so a fallback read carries
                    // the same expectation as the cache read before it.
                    return AwaitCall(*this, GetCurrentPriority(), store, &HttpObjectStore::GetObject, url,
                                     expectedChecksum, buffer, offset, routed);
                  });
}

// -- Forwarded operations -------------------------------------------------------------------------

ObjectStore::Type ObjectStoreRouter::GetType() const {
  // Like the forwarded calls below, this neither waits for startedEvent_ nor looks at
  // directState_; only the routed reads are gated. It needs directStore_, so OnStart must have
  // run.
  return AwaitCallInCurrentActor(directStore_, &ObjectStore::GetType);
}

std::string ObjectStoreRouter::ConstructBucketName(std::string prefix, std::string kelsumId) const {
  return AwaitCallInCurrentActor(directStore_, &ObjectStore::ConstructBucketName, std::move(prefix),
                                 std::move(kelsumId));
}

bool ObjectStoreRouter::BucketExists(const std::string& bucket, const std::string& objectPrefix) {
  return AwaitCallInCurrentActor(directStore_, &ObjectStore::BucketExists, bucket, objectPrefix);
}

void ObjectStoreRouter::CreateBucket(const std::string& bucket, const std::string& objectPrefix) {
  AwaitCallInCurrentActor(directStore_, &ObjectStore::CreateBucket, bucket, objectPrefix);
}

void ObjectStoreRouter::EmptyBucket(const std::string& bucket) {
  AwaitCallInCurrentActor(directStore_, &ObjectStore::EmptyBucket, bucket);
}

void ObjectStoreRouter::DeleteBucket(const std::string& bucket, const std::string& objectPrefix) {
  AwaitCallInCurrentActor(directStore_, &ObjectStore::DeleteBucket, bucket, objectPrefix);
}

void ObjectStoreRouter::PutObject(const std::string& bucket, const std::string& key, MemRange data,
                                  ObjectStoreRetryStrategy strategy) {
  AwaitCallInCurrentActor(directStore_, &ObjectStore::PutObject, bucket, key, data, strategy);
}

ObjectInfo ObjectStoreRouter::HeadObject(const std::string& bucket, const std::string& key) {
  return AwaitCallInCurrentActor(directStore_, &ObjectStore::HeadObject, bucket, key);
}

void ObjectStoreRouter::DeleteObject(const std::string& bucket, const std::string& key) {
  AwaitCallInCurrentActor(directStore_, &ObjectStore::DeleteObject, bucket, key);
}

std::vector<ObjectInfo> ObjectStoreRouter::ListObjects(const std::string& bucket, const std::string& prefix,
                                                       ListObjectsContext* context) {
  // The context travels as a pointer, so the caller has to keep it alive and leave it alone until
  // the answer is in.
  return AwaitCallInCurrentActor(directStore_, &ObjectStore::ListObjects, bucket, prefix, context);
}

HeadObjectResult ObjectStoreRouter::HeadObject(const std::string& url) {
  // Only ranged reads use the cache route; sizes and checksums are asked of the direct HTTP store.
  return AwaitCallInCurrentActor(directHttpStore_, &HttpObjectStore::HeadObject, url);
}

HttpFileSizeResult ObjectStoreRouter::FetchHttpFileSize(const std::string& url) {
  return AwaitCallInCurrentActor(directHttpStore_, &HttpObjectStore::FetchHttpFileSize, url);
}

ObjectStoreConfig::ConnectionParams ObjectStoreRouter::GetConnectionParams() const {
  return AwaitCallInCurrentActor(directStore_, &ObjectStoreConfig::GetConnectionParams);
}

// Returns a copy of the router's own counters without asking a store.
RouterStats ObjectStoreRouter::GetRouterStats() { return stats_; }

// -- Configuration --------------------------------------------------------------------------------

template <typename M, typename... Args>
void ObjectStoreRouter::FanOut(M method, const Args&... args) {
  // The order of this list also decides which failure is reported when several stores fail.
  std::vector<ActorRef> stores = {directStore_, directHttpStore_};
  if (policy_ == RouterPolicy::PreferCache) {
    stores = {directStore_, cacheStore_, directHttpStore_, cacheHttpStore_};
  }
  std::vector<std::shared_ptr<Future<void>>> answers;
  for (const ActorRef& store : stores) {
    // Every call is sent before the first is awaited, so the stores work side by side and a
    // refusal by one does not keep the change from the rest. The arguments are passed as they are,
    // not moved, because each store needs them.
    answers.push_back(MakeQueryCall(*this, GetCurrentPriority(), store, method, args...));
  }
  const std::vector<FutureMessageRef> pending(answers.begin(), answers.end());
  AwaitAllFutures(*this, pending.begin(), pending.end());
  // A store that refused the change must not pass for one that took it: the
  // first failure, in store order, reaches the caller once all have answered.
  std::exception_ptr failure;
  for (const std::shared_ptr<Future<void>>& answer : answers) {
    try {
      // Get rethrows the store's exception. If the second and fourth stores fail, the second's
      // exception is kept and the fourth's is dropped.
      answer->Get(*this);
    } catch (...) {
      if (!failure) {
        failure = std::current_exception();
      }
    }
  }
  if (failure) {
    std::rethrow_exception(failure);
  }
}

void ObjectStoreRouter::Reconfigure(const ConnectionParams& params) {
  FanOut(&ObjectStoreConfig::Reconfigure, params);
}

void ObjectStoreRouter::SetConcurrency(const ObjectStoreConcurrency& concurrency) {
  FanOut(&ObjectStoreConfig::SetConcurrency, concurrency);
}

void ObjectStoreRouter::ResetConnections() { FanOut(&ObjectStoreConfig::ResetConnections); }

void ObjectStoreRouter::ChangedRemoteCacheConfiguration(
    const std::optional<RemoteCacheConfiguration>& configuration) {
  // Both cache stores must accept the change before policy_ moves. If either throws, the router
  // keeps its old policy, and reads are not steered to a cache that has yet to learn its location.
  AwaitCall(*this, GetCurrentPriority(), cacheStore_, &RemoteCacheControl::ChangedRemoteCacheConfiguration,
            configuration);
  AwaitCall(*this, GetCurrentPriority(), cacheHttpStore_, &RemoteCacheControl::ChangedRemoteCacheConfiguration,
            configuration);
  const RouterPolicy policy = configuration ? RouterPolicy::PreferCache : RouterPolicy::DirectOnly;
  // A new location for a cache that is already on ends here: the stores have it, and the routing
  // stays as it was.
  if (policy == policy_) {
    return;
  }
  // This also decides whether CheckHealth probes the cache from now on. Turning the cache on does
  // not send reads there by itself: cacheState_ has to be Established as well.
  policy_ = policy;
  ORVIK_LOG_INFO(Log(), "Changed policy to: " << RouterPolicyName(policy_));
}

// -- Health ---------------------------------------------------------------------------------------

std::shared_ptr<Future<bool>> ObjectStoreRouter::CheckStoreHealth(const ActorRef& store, const char* name,
                                                                  ObjectStoreConnectionState* state) {
  std::shared_ptr<Future<bool>> answer =
      MakeQueryCall(*this, GetCurrentPriority(), store, &ObjectStore::BucketExists, bucketName_, objectPrefix_);
  // Runs in the router's context; only a change of state is logged.
  answer->Then([this, name, state](FutureMessage* done) {
    // Any answer, even false for a missing bucket, shows that the store can be reached; only an
    // exception counts as a loss. Three failed probes in a row log one warning. `state` must point
    // to a member of the router, because this runs after CheckStoreHealth has returned.
    if (done->HasException()) {
      if (*state != ObjectStoreConnectionState::Lost) {
        ORVIK_LOG_WARNING(Log(), name << " connection lost");
        *state = ObjectStoreConnectionState::Lost;
      }
    } else if (*state != ObjectStoreConnectionState::Established) {
      ORVIK_LOG_NOTICE(Log(), name << " connection established");
      *state = ObjectStoreConnectionState::Established;
    }
  });
  return answer;
}

void ObjectStoreRouter::CheckHealth() {
  const ActorState state = GetHost()->GetState();
  // Returning before the scoped action exists ends the chain of checks once the router is
  // stopping. STARTING is let through because the first check is sent from OnStart.
  if (state != ActorState::RUNNING && state != ActorState::STARTING) {
    return;
  }
  // However the check ends, the next one comes an interval after it.
  ScopedAction next([this] { ArmNextCheck(); });
  if (policy_ == RouterPolicy::DirectOnly) {
    // Get rethrows a failed probe, so the check itself then fails; the scoped action still arms
    // the next one, and the sender's callback consumes the answer.
    CheckStoreHealth(directStore_, "Direct", &directState_)->Get(*this);
    return;
  }
  // Both probes are under way before either is awaited, so probes of 2 and 3 seconds take about 3
  // seconds together, not 5.
  const std::vector<FutureMessageRef> probes = {CheckStoreHealth(directStore_, "Direct", &directState_),
                                                CheckStoreHealth(cacheStore_, "Cache", &cacheState_)};
  AwaitAllFutures(*this, probes.begin(), probes.end());
  for (const FutureMessageRef& probe : probes) {
    // The probes' callbacks have already recorded any failure, so it is marked as consumed here
    // instead of being rethrown.
    probe->SetConsumed();
  }
}

void ObjectStoreRouter::ArmNextCheck() {
  const ActorState state = GetHost()->GetState();
  const ActorRef self = GetSelf().lock();
  // The state is checked again because the router may have begun to stop while the probes were
  // awaited. A null `self` means the actor is already going away.
  if ((state != ActorState::RUNNING && state != ActorState::STARTING) || self == nullptr) {
    return;
  }
  // The delay counts from the end of a check: with an interval of 5000 and a check that takes
  // 2000, the starts lie 7000 apart.
  const auto delay = static_cast<int64_t>(healthCheckIntervalMs_);
  // Without a sender given to the constructor the actor framework's own delayed call is used;
  // otherwise the same call is built by hand and handed to that sender.
  if (!sendDelayed_) {
    CallAsyncDelayed(*this, GetCurrentPriority(), delay, self, &HealthBase::CheckHealth)->Then(&Consume);
    return;
  }
  std::unique_ptr<Query<void>> query = actor_call_detail::MakeQuery<void>(
      *this, self, actor_call_detail::MakeCallMessage(GetCurrentPriority(), &HealthBase::CheckHealth));
  // The callback must be attached before the move below, which leaves `query` null.
  query->GetFuture()->Then(&Consume);
  sendDelayed_(delay, self, std::move(query));
}
