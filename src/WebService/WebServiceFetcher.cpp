#include "WebService/WebServiceFetcher.h"

#include <openssl/rand.h>

#include <array>
#include <exception>
#include <istream>
#include <ostream>
#include <type_traits>

#include <Poco/Dynamic/Var.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/JSONException.h>
#include <Poco/JSON/Object.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/StreamCopier.h>
#include <Poco/Timespan.h>
#include <Poco/URI.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/format.hpp>

#include "Actors/AsyncTask.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Crypto/OpenSslSupport.h"
#include "Platform/Base64.h"
#include "Rest/CloseOnExecStreamSocket.h"
#include "WebService/WebServiceAnswer.h"

struct WebServiceFetcher::Answer {
  std::optional<std::string> body;
};

namespace {

constexpr const char* kNoAddress = "Unable to fetch from web service as uri is unavailable";

// A request that may have been carried out must not go out a second time.
bool IsIdempotent(const std::string& method) {
  return method != Poco::Net::HTTPRequest::HTTP_POST && method != Poco::Net::HTTPRequest::HTTP_PATCH;
}

// Learns whether a connection (to the service or to a proxy on its way)
// stood before the exchange failed: from then on the request may have
// reached the service.
//
// The session's own socket, and the TLS socket over it, would be inheritable:
// a direct connection goes over a close-on-exec socket instead, on which the
// TLS handshake runs as the library's own connect would run it.
template <typename Session>
class TrackedSession : public Session {
 public:
  using Session::Session;
  bool Reached() const { return reached_; }

 protected:
  void connect(const Poco::Net::SocketAddress& address) override {
    if (!this->getProxyHost().empty() && !this->bypassProxy()) {
      Session::connect(address);
      reached_ = true;
      return;
    }
    // The fetcher gives each session one time limit for all three.
    const Poco::Timespan limit = this->getTimeout();
    Poco::Net::StreamSocket plain = NewCloseOnExecStreamSocket();
    plain.connect(address, limit);
    reached_ = true;
    plain.setReceiveTimeout(limit);
    plain.setSendTimeout(limit);
    plain.setNoDelay(true);
    if constexpr (std::is_same_v<Session, Poco::Net::HTTPSClientSession>) {
      // The context every HTTPS session of the fetcher is made with.
      this->attachSocket(Poco::Net::SecureStreamSocket::attach(
          plain, this->getHost(), Poco::Net::SSLManager::instance().defaultClientContext()));
    } else {
      this->attachSocket(plain);
    }
  }

 private:
  bool reached_ = false;
};

// Fails its task when the exchange is dropped before it ran: a stopped pool
// runs nothing still queued, and a call parked on the task would hold the
// actor's stop for good. The exchange takes the task out when it runs.
template <typename T>
class DroppedExchange {
 public:
  explicit DroppedExchange(std::shared_ptr<AsyncTask<T>> task) : task_(std::move(task)) {}
  ~DroppedExchange() {
    if (task_ != nullptr) {
      task_->SetException(ORVIK_MAKE_EXCEPTION_PTR(IoException("Web service request dropped: the fetcher stopped")));
    }
  }
  DroppedExchange(const DroppedExchange&) = delete;
  DroppedExchange& operator=(const DroppedExchange&) = delete;

  std::shared_ptr<AsyncTask<T>> Take() { return std::move(task_); }

 private:
  std::shared_ptr<AsyncTask<T>> task_;
};

// The request's address without its query, which may carry credentials:
// this is what failure texts and log lines show.
std::string UriWithoutQuery(const Poco::URI& uri) {
  Poco::URI shown(uri);
  shown.setRawQuery("");
  shown.setFragment("");
  return shown.toString();
}

}  // namespace

WebServiceFetcher::WebServiceFetcher(const std::string& baseAddress, const std::string& proxyOverride)
    : WebServiceFetcher(baseAddress, CreateProxyResolver("webservice", proxyOverride)) {}

WebServiceFetcher::WebServiceFetcher(const std::string& baseAddress, std::unique_ptr<ProxyResolverBase> resolver,
                                     std::chrono::milliseconds timeout)
    : pool_(std::make_unique<ThreadPool>()),
      baseAddress_(ParseServiceUri(baseAddress)),
      resolver_(std::move(resolver)),
      proxyGate_(this, true),
      timeout_(timeout) {
  pool_->Init(1);
  UpdateProxy();
}

WebServiceFetcher::~WebServiceFetcher() {
  if (pool_ != nullptr) {
    pool_->Stop();
  }
}

void WebServiceFetcher::OnStop() {
  pool_->Stop();
  // The exchanges still queued go with the pool, failing their calls.
  pool_.reset();
  CallableActor<WebServiceFetcherBase>::OnStop();
}

std::string WebServiceFetcher::ParseServiceUri(const std::string& text) {
  if (text.empty()) {
    return {};
  }
  Poco::URI uri(text);
  std::string path = uri.getPath();
  while (!path.empty() && path.back() == '/') {
    path.pop_back();
  }
  uri.setPath(path);
  return uri.toString();
}

void WebServiceFetcher::SetServiceUrl(const std::string& address) {
  std::string parsed = ParseServiceUri(address);
  if (parsed == baseAddress_) {
    return;
  }
  baseAddress_ = std::move(parsed);
  UpdateProxy();
}

std::string WebServiceFetcher::GetServiceUrl() const { return baseAddress_; }

void WebServiceFetcher::UpdateProxy() {
  const std::string key = GetServiceUrl();
  if (key.empty()) {
    return;
  }
  if (resolver_->HasOverride()) {
    resolver_->ResolveProxies(key);
  }
  currentProxy_ = resolver_->NextProxy(key);
}

JsonObjectPtr WebServiceFetcher::Fetch(const FetchParams& params) const {
  return FetchTraced<JsonObjectPtr>(params,
                                    [](const Answer& answer) { return WebServiceAnswer::ToObject(answer.body); });
}

JsonArrayPtr WebServiceFetcher::FetchArray(const FetchParams& params) const {
  return FetchTraced<JsonArrayPtr>(params,
                                   [](const Answer& answer) { return WebServiceAnswer::ToArray(answer.body); });
}

void WebServiceFetcher::FetchNoContent(const FetchParams& params) const {
  FetchTraced<bool>(params, [](const Answer& answer) {
    WebServiceAnswer::CheckJson(answer.body);
    return true;
  });
}

template <typename R, typename Extract>
R WebServiceFetcher::FetchTraced(const FetchParams& params, Extract extract) const {
  const std::string traceId = GenerateTraceId();
  const auto leading = [&] {
    return "Http request with traceId '" + traceId + "' to " + params.method + " " + params.path + " failed: ";
  };
  try {
    return extract(DoFetch(params, traceId));
  } catch (const HttpException& error) {
    ORVIK_LOG_ERROR(logger_, leading() << GetExceptionMessage(error));
    HandleHttpException(error, params);
    throw;
  } catch (...) {
    if (logger_.IsEnabled(LogLevel::kError)) {
      ORVIK_LOG_ERROR(logger_, CurrentExceptionToString(leading(), ExceptionDetails::Level::Detailed));
    }
    throw;
  }
}

WebServiceFetcher::Answer WebServiceFetcher::DoFetch(const FetchParams& params, const std::string& traceId) const {
  const std::string uri = PrepareUri(params);
  const std::string key = GetServiceUrl();
  bool ownsGate = false;
  bool firstFailure = true;
  // However the call ends, the calls waiting at the gate go on.
  struct GateRelease {
    ActorEvent& gate;
    bool& owns;
    ~GateRelease() {
      if (owns) {
        gate.Set();
      }
    }
  } release{proxyGate_, ownsGate};
  for (;;) {
    if (!ownsGate) {
      proxyGate_.Await();
    }
    bool reached = false;
    std::exception_ptr failure;
    try {
      return Exchange(uri, params, traceId, currentProxy_, reached);
    } catch (const HttpException&) {
      throw;
    } catch (const Poco::JSON::JSONException&) {
      throw;
    } catch (...) {
      if (reached && !IsIdempotent(params.method)) {
        throw;
      }
      failure = std::current_exception();
    }
    // Outside the handler: the next attempt parks the call.
    if (firstFailure && !proxyGate_.IsSet()) {
      continue;
    }
    if (firstFailure) {
      proxyGate_.Reset();
      ownsGate = true;
      resolver_->ResolveProxies(key);
    }
    if (!resolver_->HasMoreProxies(key)) {
      std::rethrow_exception(failure);
    }
    currentProxy_ = resolver_->NextProxy(key);
    firstFailure = false;
  }
}

std::string WebServiceFetcher::PrepareUri(const FetchParams& params) const {
  if (baseAddress_.empty()) {
    ORVIK_LOG_ERROR(logger_, kNoAddress);
    ORVIK_THROW(WebServiceNotAvailableException(kNoAddress));
  }
  Poco::URI uri(baseAddress_);
  if (params.queryParameters) {
    uri.setQueryParameters(*params.queryParameters);
  }
  uri.setPath((boost::format("%1%/%2%") % uri.getPath() % params.path).str());
  return uri.toString();
}

WebServiceFetcher::Headers WebServiceFetcher::StandardHeaders(const std::string& traceId) {
  return {{"Content-Type", "application/json"},
          {"X-Trace-Id", traceId},
          {"Orvik-Platform", "Linux"},
          {"Orvik-Application", "OrvikDaemon"}};
}

WebServiceFetcher::Headers WebServiceFetcher::RequestHeaders(const FetchParams& params, const std::string& traceId) {
  Headers headers = StandardHeaders(traceId);
  if (params.token) {
    headers.emplace_back("Authorization", (boost::format("Bearer %1%") % *params.token).str());
    if (params.certificate) {
      headers.emplace_back("X-Certificate",
                           Base64EncodeSingleLine(MemRange(params.certificate->data(), params.certificate->size())));
    }
  }
  return headers;
}

std::string WebServiceFetcher::GenerateTraceId() {
  std::array<unsigned char, 27> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    ORVIK_THROW(CryptoException("RAND_bytes failed: " + GetOpenSslError()));
  }
  return Base64EncodeSingleLine(MemRange(bytes.data(), bytes.size()));
}

void WebServiceFetcher::HandleHttpException(const HttpException& error, const FetchParams& params) const {
  const int status = error.StatusCode();
  if (status == 401) {
    ORVIK_THROW(UnauthorizedException(params.errorMessage.value_or(error.Body())));
  }
  if (status == 404) {
    ORVIK_THROW(ResourceNotFoundException(params.errorMessage.value_or(error.Body())));
  }
  if (status == 400) {
    ORVIK_THROW(HttpErrorException(WebServiceAnswer::ErrorMessageFromBody(error.Body()), 400));
  }
}

WebServiceFetcher::Answer WebServiceFetcher::Exchange(const std::string& uriText, const FetchParams& params,
                                                      const std::string& traceId, const TcpProxyConfig& proxy,
                                                      bool& reached) const {
  if (pool_ == nullptr) {
    ORVIK_THROW(
        IoException("Web service request " + params.method + " " + params.path + " failed: the fetcher stopped"));
  }
  auto task = std::make_shared<AsyncTask<Answer>>();
  const auto future = task->GetFuture();
  // Everything the pool thread reads is its own copy; `reached` is written
  // before the task completes, which orders it before this call resumes.
  auto shared = std::make_shared<bool>(false);
  const auto queued = std::chrono::steady_clock::now();
  // Only the queued exchange holds the task until it runs, so that a pool
  // that goes first fails it.
  boost::asio::post(pool_->GetContext(), [dropped = std::make_shared<DroppedExchange<Answer>>(std::move(task)),
                                          shared, queued, uriText, params, traceId, proxy, timeout = timeout_] {
    const std::shared_ptr<AsyncTask<Answer>> task = dropped->Take();
    try {
      if (std::chrono::steady_clock::now() - queued > kQueueLimit) {
        ORVIK_THROW(TimeoutException("Request could not be processed in a timely manner"));
      }
      const Poco::URI uri(uriText);
      std::unique_ptr<Poco::Net::HTTPClientSession> session;
      std::function<bool()> wasReached;
      if (uri.getScheme() == "https") {
        auto secure = std::make_unique<TrackedSession<Poco::Net::HTTPSClientSession>>(
            uri.getHost(), uri.getPort(), Poco::Net::SSLManager::instance().defaultClientContext());
        wasReached = [raw = secure.get()] { return raw->Reached(); };
        session = std::move(secure);
      } else {
        auto plain = std::make_unique<TrackedSession<Poco::Net::HTTPClientSession>>(uri.getHost(), uri.getPort());
        wasReached = [raw = plain.get()] { return raw->Reached(); };
        session = std::move(plain);
      }
      const Poco::Timespan limit(std::chrono::duration_cast<std::chrono::microseconds>(timeout).count());
      session->setTimeout(limit, limit, limit);
      ApplyProxyConfig(proxy, *session);
      Poco::Net::HTTPRequest request(params.method, uri.getPathEtc(), Poco::Net::HTTPMessage::HTTP_1_1);
      for (const auto& [name, value] : RequestHeaders(params, traceId)) {
        request.add(name, value);
      }
      Poco::Net::HTTPResponse response;
      std::string body;
      try {
        request.setContentLength(static_cast<std::streamsize>(params.body ? params.body->size() : 0));
        std::ostream& out = session->sendRequest(request);
        if (params.body) {
          out << *params.body;
        }
        out.flush();
        std::istream& in = session->receiveResponse(response);
        Poco::StreamCopier::copyToString(in, body);
      } catch (...) {
        *shared = wasReached();
        throw;
      }
      const int status = response.getStatus();
      if (status < 200 || status > 299) {
        HttpException::Headers headers;
        for (const auto& [name, value] : response) {
          headers.emplace_back(name, value);
        }
        ORVIK_THROW(HttpException(UriWithoutQuery(uri), params.method, status, std::move(headers), std::move(body)));
      }
      Answer answer;
      // An empty body carries no value, as 202 and 204 do: the service
      // answers some writes with 200 and nothing else.
      if (status != 202 && status != 204 && !body.empty()) {
        answer.body = std::move(body);
      }
      task->SetValue(std::move(answer));
    } catch (const Poco::Exception& error) {
      task->SetException(std::make_exception_ptr(
          ExceptionWrapper<IoException>(IoException("Web service request " + params.method + " " + params.path +
                                                    " failed: " + error.displayText()),
                                        __PRETTY_FUNCTION__, __FILE__, __LINE__)));
    } catch (...) {
      task->SetException(std::current_exception());
    }
  });
  try {
    // The calls are const to their callers; parking is the actor's own act.
    return future->Get(const_cast<WebServiceFetcher&>(*this));
  } catch (...) {
    reached = *shared;
    throw;
  }
}
