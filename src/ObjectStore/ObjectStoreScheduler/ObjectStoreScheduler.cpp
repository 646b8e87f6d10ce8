/*
 * Stands between callers and a downstream store actor, adding retries, rate limits, connection
 * limits, proxy fail-over and statistics. A call passes a gate, then RunScheduled for tracing and
 * error logs, then AwaitExecute for retries and the final outcome; object transfers and URL calls
 * also queue in a Throttler, while other bucket calls go straight downstream. The outcome feeds
 * the counters, the connection state and, for transfers, the congestion window, which in turn sets
 * how many calls the throttler lets run. When the state becomes Lost, waiting calls fail and the
 * next proxy is tried, and a periodic probe finds out when the store answers again. OnStart must
 * run first, because the controls and throttlers are built there from the configuration manager's
 * settings.
 */
#include "ObjectStore/ObjectStoreScheduler/ObjectStoreScheduler.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <typeinfo>
#include <utility>

#include "Actors/ActorCall.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/CoalescingLogger.h"
#include "Common/Profile/EventTracer.h"
#include "Common/Profile/EventTracerManager.h"
#include "Common/Time/Utils/TimeUtils.h"
#include "Common/Utils/Utf8.h"
#include "Common/Utils/SensitiveText.h"
#include "Common/Utils/TextUtils.h"
#include "ConfigManager/ConfigManagerBase.h"
#include "DevSupport/DebugPointManager.h"
#include "ConfigManager/Settings/Setting.h"

namespace {

using Outcome = ObjectStoreScheduler::OperationOutcome;

constexpr MessagePriority kFirstAttemptPriority = 0;
constexpr MessagePriority kRetryPriority = 5;
constexpr uint8_t kQueueAllowance = 2;
// Added to the data block size to form the throttler's burst. With blocks of 1048576 bytes the
// burst is 1049600, so a transfer of one full block stays below it.
constexpr uint64_t kBurstAboveBlock = 1024;
constexpr uint64_t kLatencyWindows = 60;
constexpr double kLatencyQuantile = 0.99;
constexpr uint64_t kCoalescingIntervalMs = 1800000;
constexpr uint64_t kMaxRefillBackoffMs = 1000;
// A store still lost after its proxies were tried asks for them afresh, at
// most this often.
constexpr int64_t kProxyResolutionIntervalNs = 10999999999;

/// The completion hook of the operations that feed no congestion window.
struct EmptyFunctor {
  // Takes the same arguments as the window hooks, so RunScheduled needs no special case for calls
  // without a window.
  void operator()(Outcome /*outcome*/, bool /*connectivity*/) const {}
};

/// Presigned URLs carry their signature in the query: logs see the URL
/// before its first "?" only.
std::string WithoutQuery(const std::string& url) { return url.substr(0, url.find('?')); }

/// Trace identifiers, shared by every scheduler of the process.
std::atomic<uint64_t> nextTraceId{1};

int64_t WallClockNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

const char* BriefText(const std::exception& failure) {
  if (const auto* wrapped = dynamic_cast<const ExceptionWrapperBase*>(&failure)) {
    return wrapped->GetMessage();
  }
  return failure.what();
}

// Handlers are told in the order of registration. One that is removed during the round still
// receives this value, because the snapshot is what the loop walks; one that is added during the
// round is left out of it.
template <typename H, typename V>
void TellAll(const std::deque<H>& handlers, V value) {
  // A copy: a handler may add or remove handlers while it is told.
  const std::deque<H> snapshot = handlers;
  for (const H& handler : snapshot) {
    handler->Handle(value);
  }
}

// Two handlers count as the same when IsSame says so, not when their pointers match. A second
// registration therefore leaves the list as it is, and TellAll does not tell that handler twice.
template <typename H>
void AddHandler(std::deque<H>& handlers, const H& handler) {
  for (const H& registered : handlers) {
    if (handler->IsSame(registered.get())) {
      return;
    }
  }
  handlers.push_back(handler);
}

template <typename H>
void RemoveHandler(std::deque<H>& handlers, const H& handler) {
  for (auto registered = handlers.begin(); registered != handlers.end(); ++registered) {
    if (handler->IsSame(registered->get())) {
      // The erase makes the loop's iterator invalid, so the function must leave at once. One match
      // is enough, since AddHandler keeps duplicates out.
      handlers.erase(registered);
      return;
    }
  }
}

/// The value of the first pair named `name`; empty when there is none.
std::string FindParameter(const ObjectStoreConfig::ConnectionParams& params, const std::string& name) {
  // A pair with an empty value and a missing pair give the same result. A caller that must tell
  // them apart has to look for the name itself, as FormatParameterForLog does.
  for (const auto& [key, value] : params) {
    if (key == name) {
      return value;
    }
  }
  return {};
}

// How far a value may appear in a log line: as it is, passed through MaskSensitiveText, or
// replaced by a fixed text.
enum class Shown : uint8_t { Plain = 0, Masked = 1, Hidden = 2 };

/// One parameter of the reconfiguration line; secrets never appear.
std::string FormatParameterForLog(const ObjectStoreConfig::ConnectionParams& before,
                                  const ObjectStoreConfig::ConnectionParams& after, const std::string& name,
                                  Shown shown) {
  const auto show = [shown](const std::string& value) -> std::string {
    switch (shown) {
      case Shown::Plain:
        return value;
      case Shown::Masked:
        return MaskSensitiveText(value);
      case Shown::Hidden:
        break;
    }
    // The fixed text does not depend on the value, so not even the length of a hidden value can be
    // read from the log.
    return "xxx";
  };
  const std::string old = FindParameter(before, name);
  // A name absent from the new parameters means "not touched", not "now empty". With region "a"
  // before, a list without region prints "region(a)", while a list with region "b" prints
  // "region(b) ***changed***". The comparison uses the raw values, so a change is also flagged for
  // masked and hidden ones.
  bool named = false;
  for (const auto& pair : after) {
    named = named || pair.first == name;
  }
  const std::string now = FindParameter(after, name);
  if (named && now != old) {
    return name + "(" + show(now) + ") ***changed***";
  }
  return name + "(" + show(old) + ")";
}

/// Runs a callable when the scope ends, however it ends.
template <typename F>
class Finally {
 public:
  // The callable runs inside a destructor, which is noexcept by default: an exception that escapes
  // it ends the process. Callables that can fail must therefore catch for themselves, as the
  // completion step of AwaitExecute and SchedulePing do. Copying is disabled so that the callable
  // runs once.
  explicit Finally(F f) : f_(std::move(f)) {}
  ~Finally() { f_(); }
  Finally(const Finally&) = delete;
  Finally& operator=(const Finally&) = delete;

 private:
  F f_;
};

}  // namespace

// Leaves the controls and throttlers unset, since their limits come from settings that Initialize
// fetches. Until then the retry time is 0. The two observers receive pointers to getStats_ and
// putStats_, so those members must outlive the use of the observers. A null proxyResolver is
// allowed and turns proxy handling off.
ObjectStoreScheduler::ObjectStoreScheduler(std::string bucketName, std::string objectPrefix, ActorRef downstream,
                                           ActorRef configManager, std::unique_ptr<ProxyResolverBase> proxyResolver,
                                           std::shared_ptr<const ObjectStore::ErrorRetryPolicy> policy,
                                           uint64_t pingPeriodMs, bool congestionControl, uint64_t dataBlockSize,
                                           Throttler::Clock throttlerClock)
    : configManager_(std::move(configManager)),
      bucketName_(std::move(bucketName)),
      objectPrefix_(std::move(objectPrefix)),
      downstream_(std::move(downstream)),
      pingPeriodMs_(pingPeriodMs),
      congestionControl_(congestionControl),
      dataBlockSize_(dataBlockSize),
      throttlerClock_(std::move(throttlerClock)),
      getLatencyLogger_(std::make_shared<ThresholdLogger>(kLatencyWindows, kLatencyQuantile)),
      putLatencyLogger_(std::make_shared<ThresholdLogger>(kLatencyWindows, kLatencyQuantile)),
      getObserver_(std::make_shared<OperationObserver>(getLatencyLogger_, &getStats_)),
      putObserver_(std::make_shared<OperationObserver>(putLatencyLogger_, &putStats_)),
      policy_(std::move(policy)),
      retryStrategy_(0, policy_),
      proxyResolver_(std::move(proxyResolver)),
      proxyObserver_(std::make_shared<ProxyObserver>(proxyResolver_ != nullptr ? proxyResolver_->GetName()
                                                                               : std::string("scheduler"))) {}

ObjectStoreScheduler::~ObjectStoreScheduler() = default;

// The order matters: Initialize creates the throttlers that receive the observers right after it,
// and the proxy step comes last because it already talks to the downstream store. If Initialize
// throws, for instance on a limit of 0, no ping is armed and no proxy is asked for.
void ObjectStoreScheduler::OnStart() {
  CallableActor::OnStart();
  tracer_ = &EventTracerManager::Instance().GetTracer(Utf8ToLower(GetHost()->GetName()));
  Initialize();
  getLatencyLogger_->SetLogger(&logger_);
  putLatencyLogger_->SetLogger(&logger_);
  downloadThrottler_->SetObserver(getObserver_);
  uploadThrottler_->SetObserver(putObserver_);
  coalescingLogger_ = std::make_unique<CoalescingLogger>(logger_, kCoalescingIntervalMs);
  SchedulePing();
  InitialAsyncProxyResolution();
}

// The null checks cover a scheduler whose Initialize did not get as far as building the
// throttlers. RunScheduled checks the coalescing logger for null for the same kind of reason: it
// is gone from here on, while a call may still be ending.
void ObjectStoreScheduler::OnStop() {
  coalescingLogger_.reset();
  if (downloadThrottler_ != nullptr) {
    downloadThrottler_->Stop();
  }
  if (uploadThrottler_ != nullptr) {
    uploadThrottler_->Stop();
  }
  // Its thread only sends to this actor; it ends before the actor does.
  if (proxyResolver_ != nullptr) {
    proxyObserver_->Stop();
  }
  CallableActor::OnStop();
}

Config::SettingList ObjectStoreScheduler::FetchSettings() {
  // Registered, not only asked: the manager then hands later changes to
  // ApplySettings, so they apply while the scheduler runs.
  return AwaitCall(*this, GetCurrentPriority(), configManager_, &ConfigManagerBase::RegisterActor,
                   GetHost()->GetName());
}

// The arguments stand in the order SetLimiterConfig uses: increase addend 0.1, then decrease
// factor 2.0. Each direction gets a strategy of its own, so a slow upload path does not shrink the
// download window.
std::unique_ptr<CongestionControlStrategy> ObjectStoreScheduler::MakeStrategy() const {
  if (congestionControl_) {
    return std::make_unique<AIMDStrategy>(0.1, 2.0);
  }
  return std::make_unique<NoCongestionControl>();
}

// The in-flight limit starts at the control's current window, not at the configured maximum. Later
// changes of the window have to be passed on through SetMaxInFlight, because the throttler holds
// no link to the control.
std::shared_ptr<Throttler> ObjectStoreScheduler::MakeThrottler(const CongestionControl& control,
                                                               uint64_t rate) const {
  const Throttler::Limits limits{control.GetWindow(), rate, dataBlockSize_ + kBurstAboveBlock, kQueueAllowance};
  return std::make_shared<Throttler>(const_cast<ObjectStoreScheduler*>(this), limits, throttlerClock_);
}

void ObjectStoreScheduler::Initialize() {
  const Config::SettingList settings = FetchSettings();
  // The setting is in seconds and the retry strategy takes milliseconds. Widening to 64 bits
  // before the multiplication matters: 5000000 seconds become 5000000000 ms, which no longer fits
  // in 32 bits.
  retryStrategy_.SetMaxRetryTime(1000 * uint64_t{Config::GetRequiredUInt32("RetryTimeout", settings)});
  const uint32_t maxDownloadConns = Config::GetRequiredUInt32("MaxDownloadConns", settings);
  const uint32_t maxUploadConns = Config::GetRequiredUInt32("MaxUploadConns", settings);
  // Both limits are checked before a control or throttler is built or replaced, so a refused pair
  // leaves those of both directions as they were.
  if (maxDownloadConns == 0 || maxUploadConns == 0) {
    ORVIK_THROW(InvalidArgumentException("Cannot set 0 parallel connections to the object store."));
  }
  getControl_ = std::make_unique<CongestionControl>(1, maxDownloadConns, MakeStrategy());
  const uint64_t downloadRate = Config::GetRequiredUInt64("MaxDownloadRate", settings);
  ORVIK_LOG_INFO(logger_, "Initializing Download rate limit as " << downloadRate);
  // A second run finds the throttler of the previous one. It is stopped before its replacement is
  // made, and cancel handlers that still refer to it hold weak pointers, so they do not keep it
  // alive.
  if (downloadThrottler_ != nullptr) {
    downloadThrottler_->Stop();
  }
  downloadThrottler_ = MakeThrottler(*getControl_, downloadRate);
  // A copy kept for GetSettings, which reports this member rather than asking the throttler.
  // SetRateLimit has to update both together.
  downloadRate_ = downloadRate;

  putControl_ = std::make_unique<CongestionControl>(1, maxUploadConns, MakeStrategy());
  const uint64_t uploadRate = Config::GetRequiredUInt64("MaxUploadRate", settings);
  ORVIK_LOG_INFO(logger_, "Initializing Upload rate limit as " << uploadRate);
  if (uploadThrottler_ != nullptr) {
    uploadThrottler_->Stop();
  }
  uploadThrottler_ = MakeThrottler(*putControl_, uploadRate);
  uploadRate_ = uploadRate;
  SetUpLatencyAlerts(settings);
}

// Builds the setting names from the direction: "Get" and "LatencyLowAlert" give
// "GetLatencyLowAlert", one of the names ApplySettings matches later. The numbers 1, 2 and 3 are
// the low, medium and high thresholds in both places and must stay in step.
void ObjectStoreScheduler::SetUpLatencyAlerts(const Config::SettingList& settings) {
  const struct {
    ThresholdLogger& logger;
    const char* prefix;
    const char* direction;
  } kDirections[] = {{*getLatencyLogger_, "Get", "GET"}, {*putLatencyLogger_, "Put", "PUT"}};
  for (const auto& d : kDirections) {
    const std::string prefix = d.prefix;
    const uint32_t low = Config::GetRequiredUInt32(prefix + "LatencyLowAlert", settings);
    const uint32_t medium = Config::GetRequiredUInt32(prefix + "LatencyMediumAlert", settings);
    const uint32_t high = Config::GetRequiredUInt32(prefix + "LatencyHighAlert", settings);
    d.logger.SetThreshold(1, low);
    d.logger.SetThreshold(2, medium);
    d.logger.SetThreshold(3, high);
    d.logger.Restart();
    d.logger.SetPatterns(std::string(d.direction) + " request latency went above %dms!",
                         std::string(d.direction) + " request latency dropped below %dms.");
  }
}

// -- Gates --------------------------------------------------------------------

void ObjectStoreScheduler::CheckFilesystemState() const {
  // Only Lost refuses a call; before the first outcome is known calls are let through, and their
  // result settles the state. The probe in CheckConnectionState does not pass this gate, otherwise
  // a lost store could not be found again.
  if (connectionState_ == ConnectionState::Lost) {
    ORVIK_THROW(ObjectStoreInaccessibleException());
  }
}

void ObjectStoreScheduler::CheckHttpStoreState() const {
  // URL calls depend on Connect having been requested, not on the state of the bucket's store.
  // They go on while that state is Lost, and a success among them sets it back to Connected
  // through the common completion step.
  if (!connectRequested_) {
    ORVIK_THROW(ObjectStoreInaccessibleException());
  }
}

// -- The operation path -------------------------------------------------------

template <typename Attempt, typename Hook>
std::invoke_result_t<Attempt&> ObjectStoreScheduler::AwaitExecute(const char* name, ObjectStoreRetryStrategy mode,
                                                                  Attempt&& attempt, OperationStats* stats,
                                                                  Hook&& hook) {
  // Read before the first attempt. Reconfigure raises the counter, so a call that began under the
  // old parameters can be told from one that used the new ones when SetConnectionState decides
  // about a fail-over.
  const uint64_t generation = reconfigurationCount_;
  // Calls without retries are left out of operationsInFlight_, so they do not hold back the ping,
  // and their failures do not mark the store as Lost. Their successes still count as proof of a
  // working connection.
  const bool counted = mode != ObjectStoreRetryStrategy::NoRetry;
  OnOperationStarted(stats, counted);
  Outcome outcome = Outcome::Succeeded;
  bool connectivity = true;
  // Declared outside the try block, so it runs after a handler below has set the outcome. The
  // order inside is fixed: counters, then connection state, then hook. When a failure loses the
  // connection, the handlers have been told 0 by the time the hook shrinks the window, and
  // TellWindow then stays silent instead of announcing a new window for a lost store.
  Finally completion([&] {
    try {
      OnOperationFinished(stats, outcome, counted);
      // A success passes in both modes; other outcomes need a retrying call and connectivity still
      // true. A cancelled call with retries passes too, but it only refreshes the activity time,
      // as SetConnectionState ignores it.
      if (outcome == Outcome::Succeeded || (counted && connectivity)) {
        OnOperationCompleted(outcome, generation);
      }
      hook(outcome, connectivity);
    } catch (const std::exception& e) {
      ORVIK_LOG_ERROR(logger_, name << " completion raised: " << e.what());
    }
  });
  try {
    if (!counted) {
      return attempt();
    }
    // The second callable lets the retry strategy report a failure while the call is still
    // running, so the congestion window can shrink before the final outcome is known. It touches
    // neither the counters nor the connection state, which see one outcome for the whole call.
    return retryStrategy_.AwaitExecute(name, stats, attempt, [&] { hook(Outcome::Failed, false); });
  } catch (const ObjectStoreOperationCancelledException&) {
    outcome = Outcome::Cancelled;
    throw;
  } catch (const HttpStoreException&) {
    // Failures of this type say nothing about the bucket's store: they are counted as failed and
    // reach the hook, but leave the connection state alone.
    connectivity = false;
    outcome = Outcome::Failed;
    throw;
  } catch (const ObjectStoreException& failure) {
    // The retry policy also serves as the test for a connection problem. An error it would not
    // retry, such as a refusal the store itself gave, does not turn the state to Lost.
    connectivity = policy_->ShouldRetry(failure);
    outcome = Outcome::Failed;
    throw;
  } catch (...) {
    // The connectivity flag keeps its initial true here, so an exception of another type that ends
    // a retrying call also moves the state to Lost.
    outcome = Outcome::Failed;
    throw;
  }
}

// The outer layer of an operation: it traces entry and exit and decides what is logged, then
// rethrows whatever AwaitExecute throws. The logArgument goes into error logs, so callers must
// pass a text that may be shown, which is why the URL calls cut off the query.
template <typename Entry, typename Attempt, typename Hook>
std::invoke_result_t<Attempt&> ObjectStoreScheduler::RunScheduled(const char* name, const std::string& logArgument,
                                                                  Entry&& traceEntry, ObjectStoreRetryStrategy mode,
                                                                  Attempt&& attempt, OperationStats* stats,
                                                                  Hook&& hook) {
  // Zero means "not traced", which works because the shared counter starts at 1. The exit event
  // depends on this identifier and not on IsTracing, so a trace switched on in the middle of a
  // call gets no exit without an entry.
  uint64_t traceId = 0;
  int64_t traceStart = 0;
  if (tracer_ != nullptr && tracer_->IsTracing()) {
    traceId = nextTraceId.fetch_add(1, std::memory_order_relaxed);
    traceStart = SteadyClockNow();
    traceEntry(traceId);
  }
  Finally traceExit([&] {
    if (traceId != 0) {
      try {
        tracer_->Trace(traceId, std::string(name) + " exited", GetElapsedUs(traceStart));
      } catch (const std::exception&) {
        // Out of memory for one trace event: the call's own outcome matters more.
      }
    }
  });
  try {
    return AwaitExecute(name, mode, attempt, stats, hook);
  } catch (const ObjectStoreInaccessibleException&) {
    // Handlers are tried in order, so these two must stand before the general ObjectStoreException
    // one. A lost connection has been logged once by SetConnectionState and a cancellation is the
    // caller's wish; logging them per call would flood the log during an outage.
    throw;
  } catch (const ObjectStoreOperationCancelledException&) {
    throw;
  } catch (const ObjectStoreException& failure) {
    if (coalescingLogger_ != nullptr) {
      coalescingLogger_->Log(LogLevel::kError, std::string("Operation ") + name + " raised: " + BriefText(failure),
                             logArgument);
    }
    throw;
  } catch (...) {
    ORVIK_LOG_ERROR(logger_, name << " for " << logArgument << " raised an unexpected exception: "
                                  << CurrentExceptionToString("", ExceptionDetails::Level::Detailed));
    throw;
  }
}

// Queues one attempt in the throttler and waits for its answer. The attempted flag belongs to the
// caller's frame and outlives single attempts: the first runs with priority 0, each repetition
// with 5. The size is what the call is charged against the transfer rate; URL calls that fetch no
// content pass 0.
template <auto Method, typename... Args>
auto ObjectStoreScheduler::ThrottledAttempt(const std::shared_ptr<Throttler>& throttler, bool& attempted,
                                            uint64_t size, const Args&... args) {
  const MessagePriority priority = attempted ? kRetryPriority : kFirstAttemptPriority;
  attempted = true;
  auto future = throttler->Async(ExecParams{priority, size, 0}, {}, downstream_, Method, args...);
  // The handler holds its attempt's future, so that no other caller's call
  // queued later at the same address can be taken for it; the throttler is
  // held weakly, as a restart may replace it.
  SetCancelHandler([weak = std::weak_ptr<Throttler>(throttler), future] {
    if (std::shared_ptr<Throttler> current = weak.lock()) {
      // The future identifies the attempt to end. If the throttler has been replaced meanwhile,
      // the weak pointer may no longer lock, and there is nothing left to fail.
      current->Fail(future.get(), ObjectStoreOperationCancelledException("Operation was cancelled!", 1));
    }
  });
  // An answered attempt has nothing left to cancel: a cancel that comes
  // during the retry delay finds no handler and reaches the next attempt.
  Finally detach([this] { SetCancelHandler({}); });
  // The wait happens while detach is in scope, so the cancel handler is removed after the answer
  // or the exception has arrived, not before.
  return future->Get(*this);
}

// One attempt without a throttler: neither the rate nor the connection window limits it, and a
// repetition keeps the current message priority.
template <auto Method, typename... Args>
auto ObjectStoreScheduler::DirectAttempt(const Args&... args) {
  return AwaitCall(*this, GetCurrentPriority(), downstream_, Method, args...);
}

// The pattern of the unthrottled calls: gate, then RunScheduled around a DirectAttempt, without a
// window hook. The lambdas capture by reference, which holds because RunScheduled returns after
// the last attempt has ended. The trace lambda uses tracer_ unchecked, since it is called only
// when a tracer exists and is tracing.
bool ObjectStoreScheduler::BucketExists(const std::string& bucket, const std::string& objectPrefix) {
  CheckFilesystemState();
  return RunScheduled(
      "BucketExists", bucket, [&](uint64_t id) { tracer_->Trace(id, "BucketExists", bucket); },
      ObjectStoreRetryStrategy::RetryWithTimeout,
      [&] { return DirectAttempt<&ObjectStore::BucketExists>(bucket, objectPrefix); }, nullptr, EmptyFunctor{});
}

void ObjectStoreScheduler::CreateBucket(const std::string& bucket, const std::string& objectPrefix) {
  CheckFilesystemState();
  RunScheduled(
      "CreateBucket", bucket, [&](uint64_t id) { tracer_->Trace(id, "CreateBucket", bucket); },
      ObjectStoreRetryStrategy::RetryWithTimeout,
      [&] { DirectAttempt<&ObjectStore::CreateBucket>(bucket, objectPrefix); }, nullptr, EmptyFunctor{});
}

void ObjectStoreScheduler::EmptyBucket(const std::string& bucket) {
  CheckFilesystemState();
  RunScheduled(
      "EmptyBucket", bucket, [&](uint64_t id) { tracer_->Trace(id, "EmptyBucket", bucket); },
      ObjectStoreRetryStrategy::RetryWithTimeout, [&] { DirectAttempt<&ObjectStore::EmptyBucket>(bucket); }, nullptr,
      EmptyFunctor{});
}

void ObjectStoreScheduler::DeleteBucket(const std::string& bucket, const std::string& objectPrefix) {
  CheckFilesystemState();
  RunScheduled(
      "DeleteBucket", bucket, [&](uint64_t id) { tracer_->Trace(id, "DeleteBucket", bucket); },
      ObjectStoreRetryStrategy::RetryWithTimeout,
      [&] { DirectAttempt<&ObjectStore::DeleteBucket>(bucket, objectPrefix); }, nullptr, EmptyFunctor{});
}

// The rate limiter must be ticking before the attempt is queued, since its ticks refill the budget
// the attempt may wait for. A null buffer is accepted and charged as size 0.
MemRange ObjectStoreScheduler::GetObject(const std::string& bucket, const std::string& key,
                                         BasicMutableBuffer* buffer, uint64_t offset, GetObjectOptions options) {
  CheckFilesystemState();
  EnsureRateLimiterRunning();
  bool attempted = false;
  const MemRange read = RunScheduled(
      "GetObject", key,
      [&](uint64_t id) {
        tracer_->Trace(id, "GetObject", bucket, key, buffer != nullptr ? buffer->Size() : 0, offset);
      },
      options.retryStrategy,
      [&] {
        const uint64_t size = buffer != nullptr ? buffer->Size() : 0;
        // GetObject is overloaded, so the cast to the exact member type is needed to name the
        // bucket version as a template argument.
        return ThrottledAttempt<static_cast<MemRange (ObjectStore::*)(
            const std::string&, const std::string&, BasicMutableBuffer*, uint64_t, GetObjectOptions)>(
            &ObjectStore::GetObject)>(downloadThrottler_, attempted, size, bucket, key, buffer, offset, options);
      },
      &getStats_, [this](Outcome outcome, bool) { OnDownloadOutcome(outcome); });
  // Reached on success only, and counts the bytes actually read, which can be fewer than the
  // buffer size charged to the throttler.
  totalGetBytes_ += read.Size();
  return read;
}

void ObjectStoreScheduler::PutObject(const std::string& bucket, const std::string& key, MemRange data,
                                     ObjectStoreRetryStrategy strategy) {
  CheckFilesystemState();
  ORVIK_DEBUG_POINT("ObjectStoreScheduler.PutObject");
  EnsureRateLimiterRunning();
  bool attempted = false;
  RunScheduled(
      "PutObject", key, [&](uint64_t id) { tracer_->Trace(id, "PutObject", bucket, key, data.Size()); }, strategy,
      [&] {
        ThrottledAttempt<&ObjectStore::PutObject>(uploadThrottler_, attempted, data.Size(), bucket, key, data,
                                                  strategy);
      },
      &putStats_, [this](Outcome outcome, bool) { OnUploadOutcome(outcome); });
  // Counted once per successful call, whatever the number of attempts: an upload of 1000 bytes
  // that succeeds at the third attempt adds 1000, not 3000.
  totalPutBytes_ += data.Size();
}

ObjectInfo ObjectStoreScheduler::HeadObject(const std::string& bucket, const std::string& key) {
  CheckFilesystemState();
  return RunScheduled(
      "HeadObject", key, [&](uint64_t id) { tracer_->Trace(id, "HeadObject", bucket, key); },
      ObjectStoreRetryStrategy::RetryWithTimeout,
      [&] {
        return DirectAttempt<static_cast<ObjectInfo (ObjectStore::*)(const std::string&, const std::string&)>(
            &ObjectStore::HeadObject)>(bucket, key);
      },
      nullptr, EmptyFunctor{});
}

void ObjectStoreScheduler::DeleteObject(const std::string& bucket, const std::string& key) {
  CheckFilesystemState();
  RunScheduled(
      "DeleteObject", key, [&](uint64_t id) { tracer_->Trace(id, "DeleteObject", bucket, key); },
      ObjectStoreRetryStrategy::RetryWithTimeout, [&] { DirectAttempt<&ObjectStore::DeleteObject>(bucket, key); },
      &deleteStats_, EmptyFunctor{});
}

// The context goes downstream as a pointer and may be null; the trace then shows an empty marker.
// Entries are added to the total after the call has succeeded, so a failed listing leaves
// totalListEntries_ unchanged.
std::vector<ObjectInfo> ObjectStoreScheduler::ListObjects(const std::string& bucket, const std::string& prefix,
                                                          ListObjectsContext* context) {
  CheckFilesystemState();
  std::vector<ObjectInfo> page = RunScheduled(
      "ListObjects", bucket,
      [&](uint64_t id) {
        tracer_->Trace(id, "ListObjects", bucket, prefix, context != nullptr ? context->marker : std::string());
      },
      ObjectStoreRetryStrategy::RetryWithTimeout,
      [&] { return DirectAttempt<&ObjectStore::ListObjects>(bucket, prefix, context); }, &listStats_,
      EmptyFunctor{});
  totalListEntries_ += page.size();
  return page;
}

// Two forms of the URL are in use: the full one goes to the downstream store, the shortened one to
// traces and error logs. New log lines here must use shownUrl.
MemRange ObjectStoreScheduler::GetObject(const std::string& url, const std::optional<std::string>& expectedChecksum,
                                         BasicMutableBuffer* buffer, uint64_t offset, GetObjectOptions options) {
  CheckHttpStoreState();
  const std::string shownUrl = WithoutQuery(url);
  EnsureRateLimiterRunning();
  bool attempted = false;
  const MemRange read = RunScheduled(
      "GetObject", shownUrl,
      [&](uint64_t id) {
        tracer_->Trace(id, "GetObject", shownUrl, buffer != nullptr ? buffer->Size() : 0, offset);
      },
      options.retryStrategy,
      [&] {
        const uint64_t size = buffer != nullptr ? buffer->Size() : 0;
        return ThrottledAttempt<static_cast<MemRange (HttpObjectStore::*)(
            const std::string&, const std::optional<std::string>&, BasicMutableBuffer*, uint64_t, GetObjectOptions)>(
            &HttpObjectStore::GetObject)>(downloadThrottler_, attempted, size, url, expectedChecksum, buffer, offset,
                                          options);
      },
      &getStats_, [this](Outcome outcome, bool) { OnDownloadOutcome(outcome); });
  totalGetBytes_ += read.Size();
  return read;
}

// Shares the download throttler with the transfers, so it waits for one of their connection slots,
// but is charged no bytes. With no window hook, its outcome leaves the download window unchanged.
HeadObjectResult ObjectStoreScheduler::HeadObject(const std::string& url) {
  CheckHttpStoreState();
  const std::string shownUrl = WithoutQuery(url);
  EnsureRateLimiterRunning();
  bool attempted = false;
  return RunScheduled(
      "HeadObject", shownUrl, [&](uint64_t id) { tracer_->Trace(id, "HeadObject", shownUrl); },
      ObjectStoreRetryStrategy::RetryWithTimeout,
      [&] {
        return ThrottledAttempt<static_cast<HeadObjectResult (HttpObjectStore::*)(const std::string&)>(
            &HttpObjectStore::HeadObject)>(downloadThrottler_, attempted, 0, url);
      },
      nullptr, EmptyFunctor{});
}

HttpFileSizeResult ObjectStoreScheduler::FetchHttpFileSize(const std::string& url) {
  CheckHttpStoreState();
  const std::string shownUrl = WithoutQuery(url);
  EnsureRateLimiterRunning();
  bool attempted = false;
  return RunScheduled(
      "FetchHttpFileSize", shownUrl, [&](uint64_t id) { tracer_->Trace(id, "FetchHttpFileSize", shownUrl); },
      ObjectStoreRetryStrategy::RetryWithTimeout,
      [&] { return ThrottledAttempt<&HttpObjectStore::FetchHttpFileSize>(downloadThrottler_, attempted, 0, url); },
      nullptr, EmptyFunctor{});
}

// -- Forwarded calls ----------------------------------------------------------

ObjectStore::Type ObjectStoreScheduler::GetType() const {
  // AwaitCall needs a non-const actor to wait on, hence the cast. Like the other forwarded calls,
  // it passes no gate, is not retried and is not counted, so it also goes downstream while the
  // connection is Lost.
  auto* self = const_cast<ObjectStoreScheduler*>(this);
  return AwaitCall(*self, GetCurrentPriority(), downstream_, &ObjectStore::GetType);
}

std::string ObjectStoreScheduler::ConstructBucketName(std::string prefix, std::string kelsumId) const {
  auto* self = const_cast<ObjectStoreScheduler*>(this);
  return AwaitCall(*self, GetCurrentPriority(), downstream_, &ObjectStore::ConstructBucketName, std::move(prefix),
                   std::move(kelsumId));
}

ObjectStoreConfig::ConnectionParams ObjectStoreScheduler::GetConnectionParams() const {
  auto* self = const_cast<ObjectStoreScheduler*>(this);
  return AwaitCall(*self, GetCurrentPriority(), downstream_, &ObjectStoreConfig::GetConnectionParams);
}

void ObjectStoreScheduler::ChangedRemoteCacheConfiguration(
    const std::optional<RemoteCacheConfiguration>& configuration) {
  AwaitCall(*this, GetCurrentPriority(), downstream_, &RemoteCacheControl::ChangedRemoteCacheConfiguration,
            configuration);
}

RouterStats ObjectStoreScheduler::GetRouterStats() {
  return AwaitCall(*this, GetCurrentPriority(), downstream_, &RouterStatsProvider::GetRouterStats);
}

void ObjectStoreScheduler::Reconfigure(const ConnectionParams& params) {
  // Raised before the first wait, so failures of calls already under way carry an older number and
  // do not push the scheduler past the proxy that is about to be set.
  ++reconfigurationCount_;
  // The old parameters have to be fetched before the downstream store takes the new ones, as the
  // log line compares both. The bucket name is added from this object's own copy.
  ConnectionParams before =
      AwaitCall(*this, GetCurrentPriority(), downstream_, &ObjectStoreConfig::GetConnectionParams);
  before.emplace_back("bucketName", bucketName_);
  for (const auto& [name, value] : params) {
    if (name == "bucketName") {
      bucketName_ = value;
      break;
    }
  }
  AwaitCall(*this, GetCurrentPriority(), downstream_, &ObjectStoreConfig::Reconfigure, params);
  // Sent as a message and not awaited, so the caller gets its answer without waiting for the probe
  // and its retries. The probe uses the new bucketName_ and the raised counter, so its failure may
  // lead to the next proxy.
  SendCall(GetSelf().lock(), &ObjectStoreSchedulerBase::CheckConnectionState);
  ORVIK_LOG_INFO(logger_, "ObjectStore has been reconfigured to: "
                              << FormatParameterForLog(before, params, "provider", Shown::Plain) << ", "
                              << FormatParameterForLog(before, params, "region", Shown::Plain) << ", "
                              << FormatParameterForLog(before, params, "bucketName", Shown::Plain) << ", "
                              << FormatParameterForLog(before, params, "serverAccessKeyId", Shown::Masked) << ", "
                              << FormatParameterForLog(before, params, "serverSecretKey", Shown::Hidden));
}

// -- Proxies ------------------------------------------------------------------

std::string ObjectStoreScheduler::GetStoreUrl(const ConnectionParams& params) {
  std::string endpoint;
  std::string protocol;
  for (const auto& [name, value] : params) {
    if (name == "endpoint") {
      endpoint = value;
    } else if (name == "protocol") {
      protocol = value;
    }
  }
  return protocol + "://" + endpoint;
}

// Brings the "proxy" pair in line with config and returns whether the list was changed; the caller
// reconfigures the store only on true. An empty host in config means a direct connection: with a
// proxy set, the pair is erased, and with none set, nothing happens.
bool ObjectStoreScheduler::UpdateProxyParameter(const TcpProxyConfig& config, ConnectionParams* params) const {
  auto pair = std::find_if(params->begin(), params->end(), [](const auto& entry) { return entry.first == "proxy"; });
  const TcpProxyConfig current = pair != params->end() ? TcpProxyConfig(pair->second, std::string())
                                                       : TcpProxyConfig(std::string(), std::string());
  if (config == current) {
    return false;
  }
  if (!config.host.empty()) {
    ORVIK_LOG_NOTICE(logger_, "Enabling proxy " << config.endpoint);
    if (pair != params->end() && !current.host.empty()) {
      pair->second = config.GetUri();
    } else {
      params->emplace_back("proxy", config.GetUri());
    }
    return true;
  }
  if (!current.host.empty()) {
    ORVIK_LOG_NOTICE(logger_, "Disabling proxy " << current.endpoint);
    params->erase(pair);
    return true;
  }
  return false;
}

// The observer is started before the first request, so an early answer finds its callback. That
// callback runs outside the actor, so it does no more than send a message; the endpoint is ignored
// because TryReconfigureProxySettings takes its proxies from the resolver.
void ObjectStoreScheduler::InitialAsyncProxyResolution() {
  if (proxyResolver_ == nullptr) {
    return;
  }
  // A strong reference: the observer's thread ends before the actor stops.
  proxyObserver_->Start([self = GetSelf().lock()](const TcpEndpoint& /*endpoint*/) {
    if (self != nullptr) {
      SendCall(self, &ObjectStoreSchedulerBase::OnProxyResolved);
    }
  });
  const ConnectionParams params =
      AwaitCall(*this, GetCurrentPriority(), downstream_, &ObjectStoreConfig::GetConnectionParams);
  RequestProxyResolution(GetStoreUrl(params));
}

void ObjectStoreScheduler::RequestProxyResolution(const std::string& url) {
  proxyResolver_->ResolveProxiesAsync(url, proxyObserver_);
  lastProxyResolutionTime_ =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
}

// Turns several notices into one pending attempt. The flag is set after the message has been sent:
// if sending throws, it stays false and a later notice can try again, whereas a flag set first
// would block fail-over for good.
void ObjectStoreScheduler::OnProxyResolved() {
  if (proxyReconfigurationPending_ || proxyResolver_ == nullptr) {
    return;
  }
  SendCall(GetSelf().lock(), &ObjectStoreSchedulerBase::TryReconfigureProxySettings);
  proxyReconfigurationPending_ = true;
}

// The flag is cleared on each way out, exceptions included. The state is examined after the
// downstream reply, so a connection regained during the wait ends the fail-over here.
void ObjectStoreScheduler::TryReconfigureProxySettings() {
  Finally done([this] { proxyReconfigurationPending_ = false; });
  ConnectionParams params =
      AwaitCall(*this, GetCurrentPriority(), downstream_, &ObjectStoreConfig::GetConnectionParams);
  if (connectionState_ == ConnectionState::Connected || !connectRequested_ || proxyResolver_ == nullptr) {
    return;
  }
  const std::string url = GetStoreUrl(params);
  // One proxy is tried per round. Reconfigure sends a probe; if that fails, SetConnectionState
  // calls OnProxyResolved, which leads back here for the next one. When the proxy offered equals
  // the current one, nothing is reconfigured and the next failed probe continues the search.
  if (proxyResolver_->HasMoreProxies(url)) {
    if (UpdateProxyParameter(proxyResolver_->NextProxy(url), &params)) {
      Reconfigure(params);
    }
    return;
  }
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
  // With the list used up, new proxies are requested only if the last request is old enough: 5
  // seconds after it nothing happens, 12 seconds after it the resolver is asked again. The steady
  // clock keeps changes of the system time out of this.
  if (now - lastProxyResolutionTime_ > kProxyResolutionIntervalNs) {
    RequestProxyResolution(url);
  }
}

void ObjectStoreScheduler::ResetConnections() {
  ORVIK_LOG_NOTICE(logger_, "Network path changed, resetting object store connections");
  AwaitCall(*this, GetCurrentPriority(), downstream_, &ObjectStoreConfig::ResetConnections);
}

// -- Connection state ---------------------------------------------------------

void ObjectStoreScheduler::OnOperationStarted(OperationStats* stats, bool counted) {
  // OnOperationFinished must be called with the same stats and counted values, or the two running
  // totals drift. A total of operationsInFlight_ that stays above 0 would keep Ping from probing.
  if (counted) {
    ++operationsInFlight_;
  }
  if (stats != nullptr) {
    ++stats->active;
  }
}

void ObjectStoreScheduler::OnOperationFinished(OperationStats* stats, OperationOutcome outcome, bool counted) {
  if (counted) {
    --operationsInFlight_;
  }
  if (stats == nullptr) {
    return;
  }
  switch (outcome) {
    case Outcome::Succeeded:
      ++stats->completed;
      break;
    case Outcome::Failed:
      ++stats->failed;
      break;
    case Outcome::Cancelled:
      ++stats->canceled;
      break;
  }
  --stats->active;
}

void ObjectStoreScheduler::OnOperationCompleted(OperationOutcome outcome, uint64_t generation) {
  // Refreshed even when no connection is wanted, which defers the next ping. The state itself
  // moves only while connectRequested_ is set, so a call that ends after Disconnect does not bring
  // the connection back.
  lastActivityTime_ = WallClockNs();
  if (connectRequested_) {
    SetConnectionState(outcome, generation);
  }
}

// Moves the state and tells the handlers on changes only. A success after Lost announces both
// windows and then true; the first failure announces 0 for both windows, fails the waiting calls
// and then announces false. A further failure while Lost just tries the next proxy.
void ObjectStoreScheduler::SetConnectionState(OperationOutcome outcome, uint64_t generation) {
  if (outcome == Outcome::Cancelled) {
    return;
  }
  if (outcome == Outcome::Succeeded) {
    // Only the way back from Lost is announced. The first success after the start is silent,
    // because AddConnectionHandler reports a state not yet known as connected.
    const bool wasLost = connectionState_ == ConnectionState::Lost;
    connectionState_ = ConnectionState::Connected;
    if (wasLost) {
      ORVIK_LOG_NOTICE(logger_, "Connection to ObjectStore established.");
      TellAll(downloadWindowHandlers_, getControl_->GetWindow());
      TellAll(uploadWindowHandlers_, putControl_->GetWindow());
      TellAll(connectionHandlers_, true);
    }
    return;
  }
  // A failure that began before the last reconfiguration says nothing of
  // the proxy in use now.
  const auto failOver = [this, generation] {
    if (connectRequested_ && proxyResolver_ != nullptr && generation == reconfigurationCount_) {
      OnProxyResolved();
    }
  };
  if (connectionState_ == ConnectionState::Lost) {
    failOver();
    return;
  }
  // Set before anything is told or failed, so a handler or a failed caller that calls in again
  // already meets the closed gate of CheckFilesystemState.
  connectionState_ = ConnectionState::Lost;
  ORVIK_LOG_WARNING(logger_, "Connection to ObjectStore lost.");
  TellAll(downloadWindowHandlers_, 0u);
  TellAll(uploadWindowHandlers_, 0u);
  if (downloadThrottler_ != nullptr) {
    // Calls in the throttler would otherwise wait for a store that does not answer; this way their
    // callers learn of the loss at once.
    downloadThrottler_->FailAll(ObjectStoreInaccessibleException());
  }
  if (uploadThrottler_ != nullptr) {
    uploadThrottler_->FailAll(ObjectStoreInaccessibleException());
  }
  failOver();
  TellAll(connectionHandlers_, false);
}

// The handler is told the present state immediately, even if it was registered before, so it needs
// no separate query.
void ObjectStoreScheduler::AddConnectionHandler(const ConnectionHandler& handler) {
  AddHandler(connectionHandlers_, handler);
  handler->Handle(connectionState_ != ConnectionState::Lost);
}

void ObjectStoreScheduler::RemoveConnectionHandler(const ConnectionHandler& handler) {
  RemoveHandler(connectionHandlers_, handler);
}

void ObjectStoreScheduler::AddDownloadWindowHandler(const WindowHandler& handler) {
  AddHandler(downloadWindowHandlers_, handler);
  handler->Handle(getControl_->GetWindow());
}

void ObjectStoreScheduler::RemoveDownloadWindowHandler(const WindowHandler& handler) {
  RemoveHandler(downloadWindowHandlers_, handler);
}

void ObjectStoreScheduler::AddUploadWindowHandler(const WindowHandler& handler) {
  AddHandler(uploadWindowHandlers_, handler);
  handler->Handle(putControl_->GetWindow());
}

void ObjectStoreScheduler::RemoveUploadWindowHandler(const WindowHandler& handler) {
  RemoveHandler(uploadWindowHandlers_, handler);
}

// While the store is Lost the handlers keep the 0 they were told. Changes of the window in that
// time reach them when SetConnectionState announces the regained connection.
void ObjectStoreScheduler::TellWindow(const std::deque<WindowHandler>& handlers, const CongestionControl& control) {
  if (connectionState_ != ConnectionState::Lost) {
    TellAll(handlers, control.GetWindow());
  }
}

void ObjectStoreScheduler::SchedulePing() {
  // Also run from a scope guard: it must not throw.
  try {
    // A null self means the actor is already going away; the chain of pings then ends here.
    if (ActorRef self = GetSelf().lock()) {
      (void)CallAsyncDelayed(*this, 0, static_cast<int64_t>(pingPeriodMs_), self, &ObjectStoreSchedulerBase::Ping);
    }
  } catch (const std::exception& e) {
    ORVIK_LOG_ERROR(logger_, "Cannot arm the next probe: " << e.what());
  }
}

// Probes only an idle scheduler, since running calls with retries report the state themselves.
// With a period of 60000 ms and the last activity 45 seconds ago, 45000 is too little, and the
// ping is armed again for a full period.
void ObjectStoreScheduler::Ping() {
  const int64_t idleMs = (WallClockNs() - lastActivityTime_) / 1000000;
  if (proxyReconfigurationPending_ || operationsInFlight_ != 0 || idleMs < static_cast<int64_t>(pingPeriodMs_)) {
    SchedulePing();
    return;
  }
  // The next period starts when the probe, retries included, has ended.
  Finally next([this] { SchedulePing(); });
  CheckConnectionState();
}

// Calls AwaitExecute directly, past the gate and the tracing. The result of BucketExists is
// dropped: a store that answers "no such bucket" counts as connected, and only an exception can
// change that. No exception leaves this method, so Connect does not fail when the store is
// unreachable.
void ObjectStoreScheduler::CheckConnectionState() {
  if (!connectRequested_) {
    return;
  }
  try {
    AwaitExecute(
        "Ping", ObjectStoreRetryStrategy::RetryWithTimeout,
        [&] { return DirectAttempt<&ObjectStore::BucketExists>(bucketName_, objectPrefix_); }, nullptr,
        EmptyFunctor{});
  } catch (const InternalErrorException& e) {
    ORVIK_LOG_ERROR(logger_, "InternalErrorException: " << e.what());
  } catch (...) {
    // The completion step has moved the state; the probe's error is not news.
  }
}

void ObjectStoreScheduler::Connect() {
  if (connectRequested_) {
    return;
  }
  ORVIK_LOG_WARNING(logger_, "Connecting to the object store...");
  // Must be set before the probe, which returns at once without it and whose outcome would not
  // move the state.
  connectRequested_ = true;
  retryStrategy_.SetEnabled(true);
  CheckConnectionState();
}

void ObjectStoreScheduler::Disconnect() {
  if (!connectRequested_) {
    return;
  }
  ORVIK_LOG_WARNING(logger_, "Disconnecting from the object store.");
  // Cleared first, so the forced failure below closes the gate and fails the waiting calls without
  // starting a proxy fail-over. The generation 0 has no effect for that reason.
  connectRequested_ = false;
  retryStrategy_.SetEnabled(false);
  SetConnectionState(Outcome::Failed, 0);
}

// -- Congestion, limits and rates ----------------------------------------------

bool ObjectStoreScheduler::ApplyCongestionSignal(const std::string& direction, CongestionControl& control,
                                                 OperationOutcome outcome) {
  // Returns true only if the window, a whole number, really changed; otherwise the throttler and
  // the handlers need no update. A cancellation says nothing about the load on the store and
  // leaves the window alone.
  if (outcome == Outcome::Cancelled) {
    return false;
  }
  const uint32_t before = control.GetWindow();
  const char* text = nullptr;
  if (outcome == Outcome::Succeeded) {
    control.IncreaseWindow();
    text = " window increased to ";
  } else {
    control.DecreaseWindow();
    text = " window decreased to ";
  }
  const uint32_t after = control.GetWindow();
  if (after == before) {
    return false;
  }
  ORVIK_LOG_DEBUG(logger_, direction << text << after);
  return true;
}

void ObjectStoreScheduler::OnDownloadOutcome(OperationOutcome outcome) {
  if (ApplyCongestionSignal("GET", *getControl_, outcome)) {
    // The throttler learns the new window before the handlers do, so a handler that sends more
    // calls at once meets the new limit.
    downloadThrottler_->SetMaxInFlight(getControl_->GetWindow());
    TellWindow(downloadWindowHandlers_, *getControl_);
  }
}

void ObjectStoreScheduler::OnUploadOutcome(OperationOutcome outcome) {
  if (ApplyCongestionSignal("PUT", *putControl_, outcome)) {
    uploadThrottler_->SetMaxInFlight(putControl_->GetWindow());
    TellWindow(uploadWindowHandlers_, *putControl_);
  }
}

void ObjectStoreScheduler::SetLimiterConfig(const std::string& direction, CongestionControl& control,
                                            const ObjectStoreSchedulerConfig& config) {
  // Refused before anything changes: a window driven by such a value would
  // stop every call of its direction or pass the connection limit.
  if (config.increaseAddend.has_value()) {
    AIMDStrategy::CheckIncreaseAddend(*config.increaseAddend);
  }
  if (config.decreaseFactor.has_value()) {
    AIMDStrategy::CheckDecreaseFactor(*config.decreaseFactor);
  }
  if (config.maxRequests.has_value()) {
    control.SetMaxRequests(*config.maxRequests);
    ORVIK_LOG_INFO(logger_, "Max backend " << direction << " requests set to " << *config.maxRequests);
  }
  // The strategy is replaced when both values are given. A limit alone, as SetConcurrency passes
  // it, ends here with the strategy unchanged.
  if (!config.increaseAddend.has_value() || !config.decreaseFactor.has_value()) {
    return;
  }
  if (!congestionControl_) {
    ORVIK_THROW(InvalidArgumentException("Congestion control strategy is not AIMD"));
  }
  control.SetStrategy(std::make_unique<AIMDStrategy>(*config.increaseAddend, *config.decreaseFactor));
  ORVIK_LOG_INFO(logger_, "New congestion control for " << direction << " requests:");
  ORVIK_LOG_INFO(logger_, "Window increase addend = " << *config.increaseAddend);
  ORVIK_LOG_INFO(logger_, "Window decrease factor = " << *config.decreaseFactor);
}

void ObjectStoreScheduler::SetGetConfig(const ObjectStoreSchedulerConfig& config) {
  SetLimiterConfig("GET", *getControl_, config);
  // Passed on without comparing, since a new maximum or strategy may have moved the window.
  downloadThrottler_->SetMaxInFlight(getControl_->GetWindow());
  TellWindow(downloadWindowHandlers_, *getControl_);
}

void ObjectStoreScheduler::SetPutConfig(const ObjectStoreSchedulerConfig& config) {
  SetLimiterConfig("PUT", *putControl_, config);
  uploadThrottler_->SetMaxInFlight(putControl_->GetWindow());
  TellWindow(uploadWindowHandlers_, *putControl_);
}

// The empty fields leave the congestion strategies as they are. Both directions are set here
// before the downstream store is told, and a probe follows to check the connection with the new
// limits.
void ObjectStoreScheduler::SetConcurrency(const ObjectStoreConcurrency& concurrency) {
  SetGetConfig(ObjectStoreSchedulerConfig{concurrency.maxDownloadConns, {}, {}});
  SetPutConfig(ObjectStoreSchedulerConfig{concurrency.maxUploadConns, {}, {}});
  AwaitCall(*this, GetCurrentPriority(), downstream_, &ObjectStoreConfig::SetConcurrency, concurrency);
  SendCall(GetSelf().lock(), &ObjectStoreSchedulerBase::CheckConnectionState);
}

void ObjectStoreScheduler::SetMaxRetryTime(uint64_t milliseconds) {
  retryStrategy_.SetMaxRetryTime(milliseconds);
  ORVIK_LOG_INFO(logger_, "New maximum retry time set to " << milliseconds << "ms.");
}

// The text is formed before the rate is changed. Both the throttler and the stored copy are set,
// as GetSettings reads the copy.
void ObjectStoreScheduler::SetRateLimit(bool download, uint64_t rate) {
  const bool unlimited = rate == Throttler::kUnlimitedRate;
  const std::string text = unlimited ? "unlimited" : FormatSizeWithUnit(rate, /*decimal=*/true);
  (download ? downloadThrottler_ : uploadThrottler_)->SetRate(rate);
  (download ? downloadRate_ : uploadRate_) = rate;
  ORVIK_LOG(logger_, unlimited ? LogLevel::kInfo : LogLevel::kWarning,
            (download ? "Download" : "Upload") << " rate limit set to " << text);
}

// The two flags differ: rateLimiterTickScheduled_ keeps a single tick message under way however
// many calls come in, while rateLimiterRunning_ spans a chain of ticks and keeps the trace line to
// its start.
void ObjectStoreScheduler::EnsureRateLimiterRunning() {
  if (rateLimiterTickScheduled_) {
    return;
  }
  if (!rateLimiterRunning_) {
    rateLimiterRunning_ = true;
    ORVIK_LOG_TRACE(logger_, "Rate limiter started.");
  }
  rateLimiterTickScheduled_ = true;
  (void)CallAsyncDelayed(*this, 0, static_cast<int64_t>(std::max(rateTickPeriodMs_, refillBackoffMs_)),
                         GetSelf().lock(), &ObjectStoreSchedulerBase::ClockTick);
}

bool ObjectStoreScheduler::RefillGoesOn(Throttler& throttler, bool& failed) {
  try {
    return throttler.Refill();
  } catch (const std::exception& failure) {
    failed = true;
    // Inserting tells whether this exception type is new, so a failure that repeats with each tick
    // is logged once per type.
    if (refillFailuresLogged_.insert(typeid(failure).name()).second) {
      ORVIK_LOG_ERROR(logger_, "Rate limiter refill failed: " << BriefText(failure));
    }
  }
  // Ticking on while calls wait for budget: a stopped tick would leave them
  // waiting for good. With nothing waiting the tick stops, as after a
  // refill that succeeds; the next throttled call starts it again.
  try {
    return throttler.GetStats().queued > 0;
  } catch (const std::exception&) {
    return true;  // more waiting calls than can be counted
  }
}

void ObjectStoreScheduler::ClockTick() {
  // Cleared first, because EnsureRateLimiterRunning returns at once while the flag is set, and the
  // chain of ticks would then break.
  rateLimiterTickScheduled_ = false;
  // Shared by both directions: RefillGoesOn only sets it, so one failure is enough for a longer
  // delay. With a tick period of 10 ms, failures in a row give 10, 20, 40 and so on up to 640,
  // then 1000; one tick without failure resets the delay to 0.
  bool failed = false;
  const bool downloadGoesOn = RefillGoesOn(*downloadThrottler_, failed);
  // Called on a line of its own, not inside the condition below, where a true download result
  // would skip the upload refill.
  const bool uploadGoesOn = RefillGoesOn(*uploadThrottler_, failed);
  // A failure that stays is met ever more rarely rather than every few
  // milliseconds for good.
  refillBackoffMs_ = failed ? std::min(kMaxRefillBackoffMs, std::max(rateTickPeriodMs_, 2 * refillBackoffMs_)) : 0;
  if (downloadGoesOn || uploadGoesOn) {
    EnsureRateLimiterRunning();
  } else {
    rateLimiterRunning_ = false;
    ORVIK_LOG_TRACE(logger_, "Rate limiter stopped.");
  }
}

// -- Settings and reports -------------------------------------------------------

void ObjectStoreScheduler::ApplySettings(const Config::SettingList& settings) {
  // Starts from the limits in force, so a list with one of the two keeps the other: with 8 and 4
  // in force, a new MaxDownloadConns of 16 gives 16 and 4. Names not listed below are ignored.
  ObjectStoreConcurrency concurrency{getControl_->GetMaxRequests(), putControl_->GetMaxRequests()};
  bool changed = false;
  for (const Config::Setting& setting : settings) {
    const std::string& name = setting.name;
    if (name == "MaxDownloadConns") {
      concurrency.maxDownloadConns = setting.GetUInt32();
      changed = true;
    } else if (name == "MaxUploadConns") {
      concurrency.maxUploadConns = setting.GetUInt32();
      changed = true;
    } else if (name == "MaxDownloadRate") {
      SetRateLimit(true, setting.GetUInt64());
    } else if (name == "MaxUploadRate") {
      SetRateLimit(false, setting.GetUInt64());
    } else if (name == "RetryTimeout") {
      retryStrategy_.SetMaxRetryTime(1000 * uint64_t{setting.GetUInt32()});
    } else {
      // The gauge keeps low <= medium <= high by pushing the neighbours of a
      // changed threshold along, and restarts its statistics.
      const struct {
        const char* name;
        ThresholdLogger* logger;
        int32_t threshold;
      } kAlerts[] = {{"GetLatencyLowAlert", getLatencyLogger_.get(), 1},
                     {"GetLatencyMediumAlert", getLatencyLogger_.get(), 2},
                     {"GetLatencyHighAlert", getLatencyLogger_.get(), 3},
                     {"PutLatencyLowAlert", putLatencyLogger_.get(), 1},
                     {"PutLatencyMediumAlert", putLatencyLogger_.get(), 2},
                     {"PutLatencyHighAlert", putLatencyLogger_.get(), 3}};
      for (const auto& alert : kAlerts) {
        if (name == alert.name) {
          alert.logger->SetThreshold(alert.threshold, setting.GetUInt32());
        }
      }
    }
  }
  // Applied once after the loop, since SetConcurrency calls the downstream store and sends a
  // probe; two changed limits need just one such round.
  if (changed) {
    SetConcurrency(concurrency);
  }
}

Config::EffectiveConfigMap ObjectStoreScheduler::GetSettings() {
  // The connection entries are the configured limits: the window moves with
  // every outcome and is reported by the performance record instead.
  Config::EffectiveConfigMap map;
  const std::string target = GetHost()->GetName();
  Config::AddSettingEntry(map, target, "MaxDownloadConns", TupleElement(getControl_->GetMaxRequests()),
                          std::nullopt);
  Config::AddSettingEntry(map, target, "MaxUploadConns", TupleElement(putControl_->GetMaxRequests()), std::nullopt);
  Config::AddSettingEntry(map, target, "MaxDownloadRate", TupleElement(downloadRate_), "unlimited");
  Config::AddSettingEntry(map, target, "MaxUploadRate", TupleElement(uploadRate_), "unlimited");
  return map;
}

std::vector<std::pair<std::string, Config::ConfigApplyStatus>> ObjectStoreScheduler::GetExtraSettings() {
  return {};
}

// Reports the state as connected unless it is Lost, the same reading the connection handlers get.
// The current windows stand beside the configured limits, so the effect of congestion control can
// be seen.
ObjectStoreInfo ObjectStoreScheduler::GetInfo() {
  return ObjectStoreInfo{connectionState_ != ConnectionState::Lost,
                         getControl_->GetWindow(),
                         putControl_->GetWindow(),
                         getControl_->GetMaxRequests(),
                         putControl_->GetMaxRequests(),
                         static_cast<uint8_t>(getLatencyLogger_->Level()),
                         static_cast<uint8_t>(putLatencyLogger_->Level())};
}

ObjectStorePerformance ObjectStoreScheduler::GetPerformance() const {
  ObjectStorePerformance performance{getStats_,      putStats_,      deleteStats_,     listStats_,
                                     totalGetBytes_, totalPutBytes_, totalListEntries_};
  if (downloadThrottler_ != nullptr) {
    // Comes from the throttler when asked, while the active counter covers a call from start to
    // end, including the time it waits in the queue or between two attempts. Before Initialize
    // there is no throttler, and the field keeps the value copied from the statistics.
    performance.get.scheduled = downloadThrottler_->GetStats().inFlight;
  }
  if (uploadThrottler_ != nullptr) {
    performance.put.scheduled = uploadThrottler_->GetStats().inFlight;
  }
  return performance;
}
