// The client side of a remote service: ProxyBase<I, Is...>.
//
//   class TimeSyncProxy : public ProxyBase<TimeSyncBase> {
//     HubTimeInfo GetHubTimeInfo() override {
//       auto request = CreateRequest();
//       ... fill the service's extension ...
//       auto response = SendAndAwait(std::move(request), 30000ms);
//       ... read the answer's extension ...
//     }
//   };
//
// A concrete proxy implements the operations of its service interface I (and
// of Is) by building a request envelope, awaiting its answer and reading it;
// everything else is here: request ids, deadlines and the periodic time-out
// check, matching answers to requests, the version check, mapping error
// statuses to exceptions, connection loss, session tokens and stopping.
//
// Threading: a proxy is a resumable actor. Every member below is touched
// only on the proxy's own host, one message at a time; a call that awaits an
// answer parks on its own stack while the proxy handles answers, heartbeat
// and token news, time-out checks and further calls. No locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <algorithm>
#include <exception>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>

#include "Actors/ActorCall.h"
#include "Actors/ActorEvent.h"
#include "Actors/ActorHost.h"
#include "Actors/CallableActor.h"
#include "Actors/PromiseMessage.h"
#include "Actors/Throttler.h"
#include "Common/BasicTypes/ExecutableVersion.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/Logger.h"
#include "Platform/Termination.h"
#include "Service/ServiceBase/ServiceMessages.h"
#include "Session/Interfaces/SessionInterfaces.h"

/// The proxy's call to itself that sends a request once its throttler lets
/// it go. The request waits in the proxy under its id (call arguments are
/// copied, and an envelope is not).
class ProxyInternal {
 public:
  virtual ~ProxyInternal() = default;
  /// True when the request was sent and has been answered or failed since;
  /// false when it had already ended before it could leave.
  virtual bool SendAndAwaitInternal(uint64_t requestId) = 0;
};

/// The deadlines of a proxy's requests.
class TimeoutMonitor {
 public:
  virtual ~TimeoutMonitor() = default;
  /// Fails every request whose deadline has passed.
  virtual void CheckTimeout() = 0;
  /// Caps every request's time-out; pending deadlines beyond now + `timeout`
  /// are pulled in.
  virtual void SetMaxTimeout(const std::chrono::milliseconds& timeout) = 0;
};

namespace ProxyTexts {
inline constexpr char kNotConnected[] = "Failed to establish connection to the Orvik Kelsums service.";
inline constexpr char kTimedOut[] = "Call to the Orvik Kelsums service timed out.";
inline constexpr char kIncompatibleClient[] = "Incompatible client version.";
}  // namespace ProxyTexts

namespace proxy_detail {

/// The exception a caller receives for an answer with an error status: each
/// status its own exception type, wrapped; the text is the answer's error
/// text except for INTERNAL_ERROR ("Proxy error") and INVALID_KEY ("Invalid
/// key."). INVALID_STATE keeps the whole answer for error extensions.
std::exception_ptr CreateException(std::unique_ptr<Message> response);

/// False, with an error line on the process-wide logger (whichever proxy
/// met it, the mismatch concerns the whole process), when the server's
/// version is lower than the client's own by major, then minor number (the
/// build is not compared).
bool IsServerVersionAcceptable(const ResponseMessage& response);

/// The failure for an answer whose server version was refused.
std::exception_ptr IncompatibleVersionError(const ResponseMessage& response);

/// `exception` inside its ExceptionWrapper, as an exception pointer.
template <typename E>
std::exception_ptr Wrapped(const E& exception, const char* function, const char* file, int line) {
  return std::make_exception_ptr(ExceptionWrapper<E>(exception, function, file, line));
}

/// Whether `response` may answer a request told to `service`. A service
/// in this process may hand requests on to whom it likes, so any answer is
/// its own. An answer to a remote service that names its sender must come
/// from that service's own actor (the same actor name, whichever address its
/// connection has). One that names no sender is taken: peers need not name
/// the sender of their answers, and refusing those would cut every answer of
/// such a peer.
bool IsFromService(const ResponseMessage& response, const ActorRef& service);

/// The text of `id` in log lines: lowercase hexadecimal without prefix.
std::string RequestIdText(uint64_t id);

/// Seed of the upper half of a proxy's request ids.
uint32_t RandomRequestIdBase();

/// `now` + `timeout`, the clock's latest time when that would overflow.
std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::steady_clock::time_point now,
                                                    std::chrono::milliseconds timeout);

}  // namespace proxy_detail

template <typename I, typename... Is>
class ProxyBase
    : public CallableActor<I, Is..., ProxyInternal, TimeoutMonitor, HeartbeatObserver, SessionTokenObserver> {
  using Base = CallableActor<I, Is..., ProxyInternal, TimeoutMonitor, HeartbeatObserver, SessionTokenObserver>;

 public:
  using Response = std::unique_ptr<ResponseMessage>;
  using ResponseFuture = std::shared_ptr<Future<Response>>;
  using Clock = std::chrono::steady_clock;

  /// No call ever waits in the throttler: no limit on calls in flight or on
  /// their volume.
  static constexpr Throttler::Limits kDefaultThrottlerLimits{Throttler::kUnlimitedInFlight,
                                                             Throttler::kUnlimitedRate, 0, 2};

  /// `service`: the remote service's actor. `heartbeatSource` and
  /// `sessionTokenSource` may be empty. `checkPeriodMilliseconds`: how often
  /// pending deadlines are checked (0: never).
  ProxyBase(ActorRef service, ActorRef heartbeatSource, ActorRef sessionTokenSource, int64_t checkPeriodMilliseconds,
            const Throttler::Limits& throttlerLimits = kDefaultThrottlerLimits)
      : service_(std::move(service)),
        heartbeatSource_(std::move(heartbeatSource)),
        sessionTokenSource_(std::move(sessionTokenSource)),
        nextRequestId_(uint64_t{proxy_detail::RandomRequestIdBase()} << 32),
        checkPeriodMilliseconds_(checkPeriodMilliseconds),
        throttler_(std::make_shared<Throttler>(this, throttlerLimits)) {}

  void OnReceive(std::unique_ptr<Message> message) override {
    if (dynamic_cast<ResponseMessage*>(message.get()) != nullptr) {
      HandleResponse(Response(static_cast<ResponseMessage*>(message.release())));
      return;
    }
    Base::OnReceive(std::move(message));
  }

  void OnStart() override {
    Base::OnStart();
    const ActorRef self = Self();
    if (heartbeatSource_) {
      AwaitCall(*this, 0, heartbeatSource_, &Heartbeat::AddObserver, self);
    }
    if (sessionTokenSource_) {
      AwaitCall(*this, kSessionTokenPriority, sessionTokenSource_, &SessionTokenObservable::AddObserver, self);
      sessionToken_ = AwaitCall(*this, 0, sessionTokenSource_, &ServerSession::GetSessionToken);
    }
  }

  void OnStop() override {
    const ActorRef self = Self();
    if (sessionTokenSource_) {
      try {
        AwaitCall(*this, kSessionTokenPriority, sessionTokenSource_, &SessionTokenObservable::RemoveObserver, self);
      } catch (const std::exception& e) {
        ORVIK_LOG_WARNING(Log(), "Failed to deregister the session token observer: " << e.what());
      }
      sessionTokenSource_.reset();
    }
    if (heartbeatSource_) {
      try {
        AwaitCall(*this, 0, heartbeatSource_, &Heartbeat::RemoveObserver, self);
      } catch (const std::exception& e) {
        ORVIK_LOG_WARNING(Log(), "Failed to deregister the hearbeat observer: " << e.what());
      }
      heartbeatSource_.reset();
    }
    throttler_->Stop();
    FailAll(ActorStoppedException());
    Base::OnStop();
  }

  // TimeoutMonitor
  void CheckTimeout() override {
    const Clock::time_point now = Now();
    for (auto it = pending_.begin(); it != pending_.end();) {
      auto current = it++;
      if (current->second.deadline <= now) {
        const TimeoutException timeout(SelfAddress() + ": " + ProxyTexts::kTimedOut);
        if (current->second.request) {
          // Still waiting in the throttler: it never leaves.
          throttler_->Fail(current->second.throttledCall.get(), timeout);
        }
        Complete(current, nullptr, proxy_detail::Wrapped(timeout, __PRETTY_FUNCTION__, __FILE__, __LINE__));
      }
    }
    checkScheduled_ = false;
    ScheduleTimeoutCheck();
  }

  void SetMaxTimeout(const std::chrono::milliseconds& timeout) override {
    maxTimeout_ = timeout;
    const Clock::time_point latest = proxy_detail::DeadlineAfter(Now(), timeout);
    for (auto& [id, entry] : pending_) {
      if (entry.deadline > latest) {
        entry.deadline = latest;
      }
    }
  }

  // HeartbeatObserver
  void OnHeartbeat(bool connected) override {
    connected_ = connected;
    if (!connected) {
      FailAll(TransportException(ProxyTexts::kNotConnected));
    }
  }

  // SessionTokenObserver
  void SetSessionToken(const std::string& token) override { sessionToken_ = token; }

  // ProxyInternal
  bool SendAndAwaitInternal(uint64_t requestId) override {
    auto it = pending_.find(requestId);
    if (it == pending_.end() || !it->second.request) {
      return false;
    }
    std::shared_ptr<ActorEvent> ended = it->second.ended;
    service_->Tell(std::move(it->second.request), this->GetHost());
    // The throttler counts the call as running until its answer or failure.
    ended->Await();
    return true;
  }

 protected:
  /// A new request envelope: the next id, the client's version, the session
  /// token (only with a session-token source) and the running call's
  /// priority (only when not 0). The concrete proxy adds its extension.
  std::unique_ptr<RequestMessage> CreateRequest() {
    auto request = std::make_unique<RequestMessage>();
    request->SetSender(Self());
    request->Envelope().set_request_id(nextRequestId_++);
    const ExecutableVersion::SemVer& own = CurrentExecutableVersion.version;
    request->Envelope().set_version_major(own.Major());
    request->Envelope().set_version_minor(own.Minor());
    request->Envelope().set_version_build(own.Build());
    if (sessionTokenSource_) {
      request->Envelope().set_session_token(sessionToken_);
    }
    if (const MessagePriority priority = this->GetCurrentPriority(); priority != 0) {
      request->Envelope().set_priority(priority);
      request->SetPriority(priority);
    }
    return request;
  }

  /// Sends `request` and parks the running call until its answer, failure or
  /// deadline; returns the answer or throws the failure.
  Response SendAndAwait(std::unique_ptr<RequestMessage> request, std::chrono::milliseconds timeout) {
    ResponseFuture future = Send(std::move(request), timeout);
    return future->Get(*this);
  }

  /// Hands `request` to the throttler and registers it; the future completes
  /// with the answer or the failure. Throws TransportException at once while
  /// the connection is reported down.
  ResponseFuture Send(std::unique_ptr<RequestMessage> request, std::chrono::milliseconds timeout) {
    if (!connected_) {
      ORVIK_THROW(TransportException(ProxyTexts::kNotConnected));
    }
    if (!service_) {
      ORVIK_THROW(TransportException(ProxyTexts::kNotConnected));
    }
    request->Envelope().set_timeout_ms(static_cast<uint64_t>(timeout.count()));
    const uint64_t id = request->Envelope().request_id();
    const MessagePriority priority = request->GetPriority();
    auto future = std::make_shared<Future<Response>>();
    future->SetPriority(priority);
    PendingRequest& entry = pending_[id];
    entry.request = std::move(request);
    entry.future = future;
    entry.ended = std::make_shared<ActorEvent>(this, false);
    entry.throttledCall = throttler_->Async(
        ExecParams{priority, 0, 0}, [](FutureMessage*) {}, Self(), &ProxyInternal::SendAndAwaitInternal, id);
    entry.deadline = proxy_detail::DeadlineAfter(Now(), std::min(timeout, maxTimeout_));
    ORVIK_LOG_TRACE(Log(),
                    "Setting up request to " << ServiceAddress() << " reqId=" << proxy_detail::RequestIdText(id));
    ScheduleTimeoutCheck();
    return future;
  }

  /// Whether the answer's server version is acceptable.
  virtual bool CheckVersion(const ResponseMessage& response) {
    return proxy_detail::IsServerVersionAcceptable(response);
  }

  /// Whether `status` means success.
  virtual bool IsSuccess(ServiceBaseProto::ResponseError::Status status) {
    return status == ServiceBaseProto::ResponseError::SUCCESS;
  }

  /// The clock of the deadlines; tests replace it.
  virtual Clock::time_point Now() const { return Clock::now(); }

  /// Fails every queued and pending call with `exception`.
  template <typename E>
  void FailAll(const E& exception) {
    throttler_->FailAll(exception);
    while (!pending_.empty()) {
      Complete(pending_.begin(), nullptr, proxy_detail::Wrapped(exception, __PRETTY_FUNCTION__, __FILE__, __LINE__));
    }
  }

  const ActorRef& GetService() const { return service_; }
  size_t PendingCount() const { return pending_.size(); }

 private:
  struct PendingRequest {
    std::unique_ptr<RequestMessage> request;  // until it leaves
    ResponseFuture future;
    Clock::time_point deadline;
    std::shared_ptr<FutureMessage> throttledCall;
    // Set when the request ends; ends the throttled call.
    std::shared_ptr<ActorEvent> ended;
  };
  using PendingMap = std::unordered_map<uint64_t, PendingRequest>;

  /// The session-token observer's registrations travel at this priority.
  static constexpr MessagePriority kSessionTokenPriority = 5;

  void HandleResponse(Response response) {
    const uint64_t id = response->Envelope().request_id();
    ORVIK_LOG_TRACE(Log(),
                    "Received response from " << ServiceAddress() << " reqId=" << proxy_detail::RequestIdText(id));
    // Ids are guessable: an answer from any other actor, over any
    // connection, must not complete a request meant for the service.
    if (!proxy_detail::IsFromService(*response, service_)) {
      const ActorRef sender = response->GetSender();
      ORVIK_LOG_INFO(Log(), "Response received by "
                                << ServiceAddress() << " from " << sender->GetUri()
                                << ", which is not the service, ignored reqId=" << proxy_detail::RequestIdText(id));
      return;
    }
    auto it = pending_.find(id);
    if (it == pending_.end()) {
      ORVIK_LOG_INFO(Log(), "Response received by " << ServiceAddress() << " with an invalid id "
                                                    << proxy_detail::RequestIdText(id) << ", current id is "
                                                    << proxy_detail::RequestIdText(nextRequestId_));
      return;
    }
    const auto status = response->Envelope().error().status();
    if (status == ServiceBaseProto::ResponseError::TERMINATE_CLIENT) {
      ORVIK_LOG_FATAL(Log(), response->Envelope().error().message());
      RequestTermination(response->Envelope().error().message());
    }
    if (!CheckVersion(*response)) {
      Complete(it, nullptr, proxy_detail::IncompatibleVersionError(*response));
    } else if (IsSuccess(status)) {
      Complete(it, std::move(response), nullptr);
    } else {
      Complete(it, nullptr, proxy_detail::CreateException(std::move(response)));
    }
  }

  // Completes the request's future, hands its promise back to this proxy
  // (which resumes the awaiting call) and ends its throttled call.
  void Complete(typename PendingMap::iterator it, Response response, const std::exception_ptr& failure) {
    PendingRequest entry = std::move(it->second);
    pending_.erase(it);
    if (failure) {
      entry.future->SetException(failure);
    } else {
      entry.future->SetResult(std::make_unique<ResultMessage<Response>>(std::move(response)));
    }
    Self()->Tell(std::make_unique<PromiseMessage>(ResponsePriority(entry.future->GetPriority()), entry.future),
                 this->GetHost());
    entry.ended->Set();
  }

  void ScheduleTimeoutCheck() {
    if (checkScheduled_ || checkPeriodMilliseconds_ == 0 || pending_.empty()) {
      return;
    }
    checkScheduled_ = true;
    // Nobody waits for the check: CheckTimeout cannot fail.
    (void)CallAsyncDelayed(*this, this->GetCurrentPriority(), checkPeriodMilliseconds_, Self(),
                           &TimeoutMonitor::CheckTimeout);
  }

  ActorRef Self() const { return this->GetSelf().lock(); }
  std::string SelfAddress() const {
    const ActorRef self = Self();
    return self ? self->GetUri() : std::string();
  }
  std::string ServiceAddress() const { return service_ ? service_->GetUri() : std::string(); }
  Logger& Log() const { return this->GetHost()->GetLogger(); }

  ActorRef service_;
  ActorRef heartbeatSource_;
  ActorRef sessionTokenSource_;
  bool connected_ = true;
  std::string sessionToken_;
  uint64_t nextRequestId_;
  PendingMap pending_;
  bool checkScheduled_ = false;
  int64_t checkPeriodMilliseconds_;
  std::chrono::milliseconds maxTimeout_ = std::chrono::milliseconds::max();
  std::shared_ptr<Throttler> throttler_;
};
