// The server side of a remote service: ServiceBase<A>.
//
//   class TimeSyncService : public ServiceBase<CallableActor<>> {
//     void HandleRequest(std::unique_ptr<RequestMessage> request) override {
//       auto response = std::make_unique<ResponseMessage>(*request);
//       ... fill the service's extension ...
//       Reply(std::move(response), *request);
//     }
//   };
//
// Every received RequestMessage passes the client-version check and the
// session check first; refusals and the failures of the concrete handling are
// answered as error responses here, so a concrete service deals only with
// requests it may serve and with its own answers.
//
// Threading: a service is a resumable actor; everything below runs on its
// host, one message at a time (a handling that awaits parks on its own stack
// while other requests run). No locks.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Actors/ActorEvent.h"
#include "Actors/ActorHost.h"
#include "Actors/CallableActor.h"
#include "Actors/Throttler.h"
#include "Common/BasicTypes/ExecutableVersion.h"
#include "Common/BasicTypes/HandleProvider.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Kelsum/KelsumVersion.h"
#include "Service/ServiceBase/ServiceMessages.h"

/// Further checks of a client's version, run on every request of a client
/// that passed the built-in check; a check refuses a client by throwing.
class ExtraVersionCheckControl {
 public:
  using Check = std::function<void(const ExecutableVersion::SemVer&)>;
  virtual ~ExtraVersionCheckControl() = default;
  virtual HandleProvider::Handle AddExtraVersionCheck(Check check) = 0;
  /// InvalidArgumentException "Non existing handle: <n>" for a handle that is
  /// not in use.
  virtual void RemoveExtraVersionCheck(HandleProvider::Handle handle) = 0;
};

/// How the service base hands a checked request to the concrete service.
class RequestProcessor {
 public:
  virtual ~RequestProcessor() = default;
  /// Serves one request that passed the checks; answers it (or not) itself.
  /// What it throws is answered as an error response.
  virtual void HandleRequest(std::unique_ptr<RequestMessage> request) = 0;
  /// Runs after a request's handling failed (and its error was answered).
  virtual void OnRequestFailed() {}
  /// Offered every standard exception of a handling that has no status of
  /// its own; true when the service dealt with it (then nothing is answered).
  virtual bool HandleException(const std::exception& /*error*/) { return false; }
};

namespace ServiceTexts {
inline constexpr char kStopping[] = "The service is stopping";
inline constexpr char kIncompatibleClient[] = "The client is incompatible with this Kelsum";
inline constexpr char kUnexpectedToken[] = "Invalid session: unexpected token";
}  // namespace ServiceTexts

namespace service_detail {

using Status = ServiceBaseProto::ResponseError::Status;

/// Refuses a client the key-stack version does not accept (debug line,
/// ClientVersionException); warns when `warn` and the client is newer than
/// this program. Key-stack 2 needs a client above 2.0.3613, key-stack 3 at
/// least 3.0.5894; every other key-stack version accepts every client.
void ValidateClientVersion(KeyStackVersion keyStackVersion, const ExecutableVersion::SemVer& client, bool warn,
                           const Logger& logger);

/// The server version an answer of a service running as `own` carries: `own`,
/// except that an old client (below 1.27) of a key-stack 1 service whose own
/// major is above 1 gets its own major and minor back, with `own`'s build.
ExecutableVersion::SemVer AnswerVersion(KeyStackVersion keyStackVersion, const ExecutableVersion::SemVer& client,
                                        const ExecutableVersion::SemVer& own);

/// The client version a request carries.
ExecutableVersion::SemVer ClientVersionOf(const RequestMessage& request);

/// Status 8 for clients from 2.3.4588 on, else 5 (older clients do not know 8).
Status TerminateStatusFor(const ExecutableVersion::SemVer& client);

/// Writes the server version of an answer to `client` (see AnswerVersion).
void SetServerVersion(ResponseMessage& response, KeyStackVersion keyStackVersion,
                      const ExecutableVersion::SemVer& client);

/// Writes the answer's error status and text.
void SetError(ResponseMessage& response, Status status, const std::string& text);

/// The answer to the exception being handled: its status and text. `handled`
/// is set when the service's hook dealt with it (nothing is answered then).
struct FailureAnswer {
  Status status = ServiceBaseProto::ResponseError::INTERNAL_ERROR;
  std::string text;
  bool trace = false;
};
FailureAnswer AnswerForCurrentException(const ExecutableVersion::SemVer& client, RequestProcessor& processor,
                                        bool* handled);

}  // namespace service_detail

template <typename A>
class ServiceBase : public CallableActor<A, ExtraVersionCheckControl>, public RequestProcessor {
  using Base = CallableActor<A, ExtraVersionCheckControl>;

 public:
  /// `keyStackVersion` selects the clients accepted and the legacy answer;
  /// `throttlerLimit` bounds the calls the service makes at once.
  ServiceBase(KeyStackVersion keyStackVersion, uint32_t throttlerLimit)
      : keyStackVersion_(keyStackVersion),
        throttler_(
            std::make_shared<Throttler>(this, Throttler::Limits{throttlerLimit, Throttler::kUnlimitedRate, 0, 2})) {}

  void OnReceive(std::unique_ptr<Message> message) override {
    if (dynamic_cast<RequestMessage*>(message.get()) != nullptr) {
      ProcessRequest(std::unique_ptr<RequestMessage>(static_cast<RequestMessage*>(message.release())));
      return;
    }
    Base::OnReceive(std::move(message));
  }

  void OnStart() override {
    Base::OnStart();
    stopping_ = false;
  }

  void OnStop() override {
    stopping_ = true;
    throttler_->Stop();
    if (requestsInFlight_ > 0) {
      requestsDone_ = std::make_unique<ActorEvent>(this, false);
      requestsDone_->Await();
      requestsDone_.reset();
    }
    stopping_ = false;
    Base::OnStop();
  }

  // ExtraVersionCheckControl
  HandleProvider::Handle AddExtraVersionCheck(ExtraVersionCheckControl::Check check) override {
    const HandleProvider::Handle handle = checkHandles_.Acquire();
    if (handle < extraVersionChecks_.size()) {
      extraVersionChecks_[handle] = std::move(check);
    } else {
      extraVersionChecks_.push_back(std::move(check));
    }
    return handle;
  }

  void RemoveExtraVersionCheck(HandleProvider::Handle handle) override {
    checkHandles_.Invalidate(handle);
    extraVersionChecks_[handle] = nullptr;
  }

 protected:
  /// The client-version check of every request.
  virtual void ValidateRequestVersion(const ExecutableVersion::SemVer& client) {
    ValidateClientCompatibility(client, true);
  }

  /// Whether requests without a session token are served when sessions are
  /// required.
  virtual bool AcceptsRequestsWithoutSession() const { return false; }

  /// The check of a request's session token; throws InvalidSessionException
  /// to refuse it. A service that knows no sessions refuses every token.
  virtual void CheckSessionToken(const std::string& /*token*/) {
    ORVIK_LOG_WARNING(Log(), "Received an unexpected token!");
    ORVIK_THROW(InvalidSessionException(ServiceTexts::kUnexpectedToken));
  }

  /// The check of a request without a session token; throws
  /// InvalidSessionException to refuse it. Served by default.
  virtual void CheckRequestWithoutSession() {}

  /// The built-in check, then every extra check in the order added.
  void ValidateClientCompatibility(const ExecutableVersion::SemVer& client, bool warn) {
    service_detail::ValidateClientVersion(keyStackVersion_, client, warn, Log());
    for (const ExtraVersionCheckControl::Check& check : extraVersionChecks_) {
      if (check) {
        check(client);
      }
    }
  }

  /// Sets the answer's server version by the service's version rule, names
  /// this service as its sender (the proxy takes answers from its service
  /// only) and tells it to the request's sender (nothing when there is none).
  void Reply(std::unique_ptr<ResponseMessage> response, const RequestMessage& request) {
    service_detail::SetServerVersion(*response, keyStackVersion_, service_detail::ClientVersionOf(request));
    if (ActorRef sender = request.GetSender()) {
      response->SetSender(this->GetSelf().lock());
      sender->Tell(std::move(response), this->GetHost());
    }
  }

  /// Answers `request` with an error and logs it.
  void FailRequest(const RequestMessage& request, service_detail::Status status, const std::string& text,
                   bool trace = false) {
    FailRequest(std::make_unique<ResponseMessage>(request), request.GetSender(),
                service_detail::ClientVersionOf(request), status, text, trace);
  }

  KeyStackVersion GetKeyStackVersion() const { return keyStackVersion_; }
  const std::shared_ptr<Throttler>& GetThrottler() const { return throttler_; }
  Logger& Log() const { return this->GetHost()->GetLogger(); }

 private:
  // The checks, then the concrete handling.
  void ProcessRequest(std::unique_ptr<RequestMessage> request) {
    const ExecutableVersion::SemVer client = service_detail::ClientVersionOf(*request);
    try {
      ValidateRequestVersion(client);
      CheckSession(*request);
    } catch (const ClientVersionException& e) {
      FailRequest(*request, ServiceBaseProto::ResponseError::INVALID_STATE, GetOriginalExceptionMessage(e));
      return;
    } catch (const InvalidSessionException& e) {
      FailRequest(*request, ServiceBaseProto::ResponseError::UNAUTHORIZED, GetOriginalExceptionMessage(e));
      return;
    } catch (const ClientRejectedException& e) {
      FailRequest(*request, ServiceBaseProto::ResponseError::INVALID_STATE, GetOriginalExceptionMessage(e), true);
      return;
    } catch (const TerminateClientException& e) {
      FailRequest(*request, service_detail::TerminateStatusFor(client), e.what());
      return;
    }
    ProcessRequestSafe(std::move(request), client);
  }

  void CheckSession(const RequestMessage& request) {
    if (request.Envelope().has_session_token()) {
      CheckSessionToken(request.Envelope().session_token());
    } else {
      CheckRequestWithoutSession();
    }
  }

  void ProcessRequestSafe(std::unique_ptr<RequestMessage> request, const ExecutableVersion::SemVer& client) {
    if (stopping_) {
      FailRequest(*request, ServiceBaseProto::ResponseError::INVALID_STATE, ServiceTexts::kStopping);
      return;
    }
    // The handling takes the request; a failure is answered from these.
    auto failureAnswer = std::make_unique<ResponseMessage>(*request);
    ActorRef sender = request->GetSender();

    ++requestsInFlight_;
    bool failed = false;
    bool handled = false;
    service_detail::FailureAnswer answer;
    try {
      HandleRequest(std::move(request));
    } catch (...) {
      failed = true;
      answer = service_detail::AnswerForCurrentException(client, *this, &handled);
    }
    // Outside the handler: answering may travel on.
    if (failed) {
      if (!handled) {
        FailRequest(std::move(failureAnswer), sender, client, answer.status, answer.text, answer.trace);
      }
      OnRequestFailed();
    }
    if (--requestsInFlight_ == 0 && stopping_ && requestsDone_) {
      requestsDone_->Set();
    }
  }

  void FailRequest(std::unique_ptr<ResponseMessage> response, const ActorRef& sender,
                   const ExecutableVersion::SemVer& client, service_detail::Status status, const std::string& text,
                   bool trace) {
    if (trace) {
      ORVIK_LOG_TRACE(Log(), "Failing request message: " << text);
    } else {
      ORVIK_LOG_WARNING(Log(), "Failing request message: " << text);
    }
    if (!sender) {
      return;
    }
    service_detail::SetError(*response, status, text);
    service_detail::SetServerVersion(*response, keyStackVersion_, client);
    response->SetSender(this->GetSelf().lock());
    sender->Tell(std::move(response), this->GetHost());
  }

  const KeyStackVersion keyStackVersion_;
  std::shared_ptr<Throttler> throttler_;
  std::vector<ExtraVersionCheckControl::Check> extraVersionChecks_;
  HandleProvider checkHandles_;
  uint32_t requestsInFlight_ = 0;
  bool stopping_ = false;
  // Exists while a stop waits for the requests in flight.
  std::unique_ptr<ActorEvent> requestsDone_;
};
