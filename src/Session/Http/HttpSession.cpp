/*
 * Runs blocking HTTP requests on a thread pool while the calling actor waits on a future, and
 * returns the answer as parsed JSON. HttpRequest posts ExecuteTask, which refuses a request that
 * queued too long and otherwise hands the value or exception of DoHttpRequest to the task. Caller
 * and handler share the Exchange, with the client and its settings, and a TaskContext, with the
 * result and the measured times. Proxy and token provider are set on that same client, so they
 * must be in place before the request that needs them.
 */
#include "Session/Http/HttpSession.h"

#include <chrono>
#include <exception>
#include <sstream>
#include <utility>

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/ParseHandler.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/StreamCopier.h>
#include <Poco/String.h>
#include <Poco/URI.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/format.hpp>

#include "Actors/AsyncTask.h"
#include "Actors/CallAsync.h"
#include "Actors/ThreadPool.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Proxy/ProxyResolver.h"
#include "Common/Proxy/TcpProxyConfig.h"
#include "Common/Utils/ScopedAction.h"
#include "Session/Http/Internal/PocoHttpsClientSession.h"
#include "Session/Http/NegotiateTokenProvider.h"

namespace {

// Headers whose values are credentials; a failed answer's text never shows
// them, whatever their letter case.
const char* const kSensitiveHeaders[] = {"Authorization", "Proxy-Authorization", "Cookie", "Set-Cookie"};

// Fractions are cut off, not rounded: 1999 nanoseconds give 1 microsecond.
int64_t MicrosecondsBetween(TimeSource::SteadyTime from, TimeSource::SteadyTime to) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count() / 1000;
}

}  // namespace

// What a request running on the pool uses: shared with the posted handler,
// so that the handler never outlives what it touches, even when the calling
// actor stops while it waits.
struct HttpSession::Exchange {
  // config.baseUri must not be null; the values are copied, so the config need not outlive the
  // constructor.
  Exchange(const Config& config, const Logger& logger)
      : logger(logger), baseUri(*config.baseUri), time(OrRealTime(config.time)) {}

  Logger logger;
  Poco::URI baseUri;
  TimeSourcePtr time;
  std::unique_ptr<Poco::Net::HTTPClientSession> client;
  // Does not own: it points at the object held by `client`, so the two must be replaced together.
  PocoHttpsClientSession* https = nullptr;  // the client when it is one, else null
};

namespace {

// Written by the pool thread and read by the caller for its counters. A time stays 0 when its step
// never ran, as the execution time does for a request refused in the queue.
struct TaskContext {
  std::shared_ptr<AsyncTask<Poco::Dynamic::Var>> task;
  TimeSource::SteadyTime queuedAt;
  int64_t queueTimeUs = 0;
  int64_t executionTimeUs = 0;
};

// The request as the handler runs it: a copy, as the caller's record goes
// when its call ends.
struct RequestCopy {
  std::string method;
  std::optional<std::string> path;
  std::optional<HttpSession::Headers> headers;
  Poco::Net::HTMLForm* form = nullptr;
  std::optional<std::string> body;
  // Set by the caller when the request carries credentials outside the sensitive headers, for
  // example in its body; keeps the answer's body out of the error text.
  bool credentials = false;
};

Poco::Dynamic::Var DoHttpRequest(HttpSession::Exchange& exchange, const RequestCopy& params, TaskContext& context) {
  const TimeSource::SteadyTime start = exchange.time->SteadyNow();
  // Runs on return and on throw alike, and before ExecuteTask sets the result, so a caller woken
  // by that result finds the time already stored.
  const ScopedAction measure(
      [&] { context.executionTimeUs = MicrosecondsBetween(start, exchange.time->SteadyNow()); });
  Poco::URI uri = exchange.baseUri;
  if (params.path) {
    // Base path "/api" and path "users" give "/api/users". The slash is added here, so neither
    // part should bring its own. A query in the base URI stays.
    uri.setPath((boost::format("%1%/%2%") % exchange.baseUri.getPath() % *params.path).str());
  }
  Poco::Net::HTTPRequest request(params.method, uri.getPathAndQuery(), Poco::Net::HTTPMessage::HTTP_1_1);
  bool withholdBody = params.credentials;
  if (params.headers) {
    for (const auto& [name, value] : *params.headers) {
      request.add(name, value);
      // One sensitive header is enough to withhold the body, whatever the caller's flag says.
      withholdBody = withholdBody || HttpSession::IsSensitiveHeader(name);
    }
  }
  std::string body = params.body.value_or(std::string());
  if (params.form != nullptr) {
    params.form->prepareSubmit(request, Poco::Net::HTMLForm::OPT_USE_CONTENT_LENGTH);
    // For GET, prepareSubmit has already put the fields into the request URI, so no body is
    // written. For other methods the form becomes the body just when the caller gave none.
    if (params.method != Poco::Net::HTTPRequest::HTTP_GET && body.empty()) {
      std::ostringstream written;
      params.form->write(written);
      body = written.str();
    }
  }
  if (!body.empty()) {
    // Comes after the form step so that the length is that of the body really sent, even when an
    // explicit body replaced the form.
    request.setContentLength64(static_cast<Poco::Int64>(body.size()));
  }
  std::ostream& out = exchange.client->sendRequest(request);
  out << body;
  Poco::Net::HTTPResponse response;
  std::istream& in = exchange.client->receiveResponse(response);
  std::string answer;
  // The answer is read to its end before the status is judged, because RaiseError needs the body
  // too.
  Poco::StreamCopier::copyToString(in, answer, 8192);
  const int status = static_cast<int>(response.getStatus());
  // Redirects count as failures as well: a 302 is raised, not followed.
  if (status < 200 || status > 299) {
    HttpSession::RaiseError(request, response, answer, withholdBody);
  }
  // These two give an empty Var without parsing, and the body of a 202 is ignored. Any other
  // success must carry valid JSON, or the parser's exception reaches the caller.
  if (status == 202 || status == 204) {
    return Poco::Dynamic::Var();
  }
  Poco::JSON::Parser parser(new Poco::JSON::ParseHandler(false));
  return parser.parse(answer);
}

// Each path must set a value or an exception on the task, since the caller waits on its future
// until one arrives.
void ExecuteTask(HttpSession::Exchange& exchange, const RequestCopy& params, TaskContext& context) {
  context.queueTimeUs = MicrosecondsBetween(context.queuedAt, exchange.time->SteadyNow());
  // A request that waited longer than the limit is failed without being sent, so the server never
  // sees it; one that waited exactly the limit still runs.
  if (context.queueTimeUs > HttpSession::kMaxQueueMicroseconds) {
    ORVIK_LOG_WARNING(exchange.logger,
                      "Failing http request after " << context.queueTimeUs / 1'000'000 << " seconds in queue");
    context.task->SetException(
        ORVIK_MAKE_EXCEPTION_PTR(TimeoutException("Request could not be processed in a timely manner")));
    return;
  }
  try {
    context.task->SetValue(DoHttpRequest(exchange, params, context));
  } catch (...) {
    context.task->SetException(std::current_exception());
  }
}

}  // namespace

HttpSession::HttpSession(const Config& config)
    : Logger("HttpSession"),
      exchange_(std::make_shared<Exchange>(config, *this)),
      baseText_(config.baseUri->toString()),
      executor_(config.executor),
      counters_(config.counters) {
  const Poco::URI& uri = exchange_->baseUri;
  // Each scheme other than "https" gets a plain client. getPort() supplies the scheme's usual port
  // when the URI names none, such as 443 for https.
  if (uri.getScheme() != "https") {
    exchange_->client = std::make_unique<Poco::Net::HTTPClientSession>(uri.getHost(), uri.getPort());
  } else {
    Poco::Net::Context::Ptr context;
    // A null pointer and a pointer to an empty context both fall back to the process-wide default
    // client context of Poco's SSLManager.
    if (config.context != nullptr && !config.context->isNull()) {
      context = *config.context;
    } else {
      context = Poco::Net::SSLManager::instance().defaultClientContext();
    }
    auto https = std::make_unique<PocoHttpsClientSession>(uri.getHost(), uri.getPort(), context);
    // Taken before the move; handing over the unique_ptr does not change the object's address.
    exchange_->https = https.get();
    exchange_->client = std::move(https);
  }
  exchange_->client->setTimeout(Poco::Timespan(kTimeoutSeconds, 0));
}

// A handler still queued or running holds its own reference to the Exchange, which therefore lives
// on until that handler is done.
HttpSession::~HttpSession() = default;

void HttpSession::SetProxy(const TcpProxyConfig& proxy) {
  if (proxy.host.empty()) {
    // An empty host means no proxy: a default ProxyConfig replaces one set earlier.
    exchange_->client->setProxyConfig(Poco::Net::HTTPClientSession::ProxyConfig());
    return;
  }
  ApplyProxyConfig(proxy, *exchange_->client);
  if (exchange_->https != nullptr) {
    // The service name for Negotiate uses the host name when there is one, and `host` otherwise:
    // hostName "proxy1" gives "HTTP/proxy1".
    exchange_->https->SetSpn("HTTP/" + (proxy.hostName.empty() ? proxy.host : proxy.hostName));
  }
}

// On a plain HTTP session the provider is not used and is destroyed when this call ends.
void HttpSession::SetNegotiateTokenProvider(std::unique_ptr<NegotiateTokenProvider> provider) {
  if (exchange_->https != nullptr) {
    exchange_->https->SetNegotiateTokenProvider(std::move(provider));
  }
}

// Must be called from within an actor, as that actor is what waits on the future, and with a
// non-null `params`, which is read without a check.
Poco::Dynamic::Var HttpSession::HttpRequest(const std::string& method, const Params* params) {
  ResumableActor* caller = CurrentActor();
  ++counters_->inFlight;
  auto context = std::make_shared<TaskContext>();
  context->task = std::make_shared<AsyncTask<Poco::Dynamic::Var>>();
  context->queuedAt = exchange_->time->SteadyNow();
  auto request = std::make_shared<RequestCopy>(
      RequestCopy{method, params->path, params->headers, params->form, params->body, params->credentials});
  const std::shared_ptr<Future<Poco::Dynamic::Var>> future = context->task->GetFuture();
  boost::asio::post(executor_->GetContext(),
                    [exchange = exchange_, request, context] { ExecuteTask(*exchange, *request, *context); });
  // Runs when the call ends, by result or by exception. A failed request therefore counts in
  // `finished` as well as in `failed`: one failure takes inFlight back down by 1 and raises both
  // others by 1.
  const ScopedAction account([this, context] {
    --counters_->inFlight;
    ++counters_->finished;
    counters_->queueTimeUs += context->queueTimeUs;
    counters_->executionTimeUs += context->executionTimeUs;
  });
  try {
    return future->Get(*caller);
  } catch (...) {
    // Logs the base URI, not the full path or the parameters, and then passes the exception on
    // unchanged.
    ORVIK_LOG_DEBUG(*this, "Http " << method << " request to " << baseText_ << " failed: "
                                   << CurrentExceptionToString("", ExceptionDetails::Level::Detailed));
    ++counters_->failed;
    throw;
  }
}

Poco::Dynamic::Var HttpSession::Get(const Params* params) { return HttpRequest("GET", params); }
Poco::Dynamic::Var HttpSession::Put(const Params* params) { return HttpRequest("PUT", params); }
Poco::Dynamic::Var HttpSession::Post(const Params* params) { return HttpRequest("POST", params); }
Poco::Dynamic::Var HttpSession::Delete(const Params* params) { return HttpRequest("DELETE", params); }

bool HttpSession::IsSensitiveHeader(const std::string& name) {
  for (const char* sensitive : kSensitiveHeaders) {
    // The whole name must match: "set-cookie" is sensitive, "X-Cookie" is not.
    if (Poco::icompare(name, sensitive) == 0) {
      return true;
    }
  }
  return false;
}

// Call it after the request was sent, as sendRequest is what fills in the Host header read here.
// Request headers do not enter the exception, and sensitive response headers are dropped. The body
// is handed over in either case; withholdBody decides whether the exception's text shows it.
void HttpSession::RaiseError(const Poco::Net::HTTPRequest& request, const Poco::Net::HTTPResponse& response,
                             const std::string& body, bool withholdBody) {
  HttpException::Headers headers;
  for (const auto& [name, value] : response) {
    if (!IsSensitiveHeader(name)) {
      headers.emplace_back(name, value);
    }
  }
  ORVIK_THROW(HttpException(request.getHost() + request.getURI(), request.getMethod(),
                            static_cast<int32_t>(response.getStatus()), std::move(headers), body,
                            withholdBody ? HttpException::BodyInText::Withheld : HttpException::BodyInText::Shown));
}
