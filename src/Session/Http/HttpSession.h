// Requests to a web endpoint (the web service's REST API) for a caller inside
// a resumable actor: the request runs on a worker of the caller's thread pool
// while the caller's actor suspends, and comes back as the body parsed as
// JSON, or as HttpException for a status outside 200..299.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Common/Logging/Logger.h"
#include "Common/Time/TimeSource.h"
#include "Common/Utils/PocoJsonFwd.h"

class NegotiateTokenProvider;
class TcpProxyConfig;
class ThreadPool;

namespace Poco {
class URI;
template <class C>
class AutoPtr;
namespace Net {
class Context;
class HTMLForm;
class HTTPClientSession;
class HTTPRequest;
class HTTPResponse;
}  // namespace Net
}  // namespace Poco

/// Statistics shared by all sessions of one owner; changed only on the
/// owner's actor.
struct HttpRequestCounters {
  int64_t inFlight = 0;
  int64_t finished = 0;
  int64_t failed = 0;
  int64_t queueTimeUs = 0;
  int64_t executionTimeUs = 0;
};

/// One session per fetch: constructed, given its proxy, used for a request or
/// a few, destroyed. Used from one actor; the requests run on the pool, one
/// at a time per session.
class HttpSession : public Logger {
 public:
  /// A request that waited in the pool's queue longer than this fails unsent.
  static constexpr int64_t kMaxQueueMicroseconds = 45'000'000;
  /// Connecting, sending and receiving each.
  static constexpr int kTimeoutSeconds = 15;

  struct Config {
    const Poco::URI* baseUri = nullptr;
    ThreadPool* executor = nullptr;
    HttpRequestCounters* counters = nullptr;
    /// The TLS client context; null (or holding null): the SSL manager's
    /// default client context.
    const Poco::AutoPtr<Poco::Net::Context>* context = nullptr;
    /// The clock of the queue bound; null: the machine's.
    TimeSourcePtr time;
  };

  using Headers = std::vector<std::pair<std::string, std::string>>;

  /// Owned by the caller, alive until HttpRequest returns.
  struct Params {
    /// Joined under the base URI's path with one "/"; absent: the base URI.
    std::optional<std::string> path;
    /// Added in order; a repeated name gives several fields.
    std::optional<Headers> headers;
    /// Prepared for submission; for methods other than POST and PUT it goes
    /// into the query, and for methods other than GET it is the body when no
    /// body is given.
    Poco::Net::HTMLForm* form = nullptr;
    std::optional<std::string> body;
    /// The exchange carries or obtains credentials (a login, a token
    /// renewal): the body of a failed answer stays out of every text. A
    /// request with an "Authorization" header counts as such anyway.
    bool credentials = false;
  };

  explicit HttpSession(const Config& config);
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  /// No proxy for an empty host; otherwise the proxy's host, port and basic
  /// credentials, and for HTTPS the service principal "HTTP/" + the proxy's
  /// name (its host when it has none).
  void SetProxy(const TcpProxyConfig& proxy);

  /// Attaches the source of Negotiate tokens for proxies that ask for them
  /// (HTTPS only; a plain session ignores it).
  void SetNegotiateTokenProvider(std::unique_ptr<NegotiateTokenProvider> provider);

  /// Runs one request and returns the parsed body; an empty value for 202 and
  /// 204. Inside a resumable actor only (InternalErrorException "Async/Await
  /// call outside the context of a resumable actor." otherwise, before
  /// anything is queued). Throws HttpException (status outside 200..299),
  /// TimeoutException "Request could not be processed in a timely manner"
  /// (longer than 45 s in the queue; the request is not sent), and the
  /// network, TLS, proxy and JSON errors as raised. Every failure is logged
  /// at debug level and counted.
  Poco::Dynamic::Var HttpRequest(const std::string& method, const Params* params);
  Poco::Dynamic::Var Get(const Params* params);
  Poco::Dynamic::Var Put(const Params* params);
  Poco::Dynamic::Var Post(const Params* params);
  Poco::Dynamic::Var Delete(const Params* params);

  /// Throws the HttpException of a failed answer: the answer's headers
  /// without the secret ones (matched in any letter case), the URL as the
  /// request's host and target, and the body, which stays out of the text
  /// when `withholdBody` is set.
  [[noreturn]] static void RaiseError(const Poco::Net::HTTPRequest& request, const Poco::Net::HTTPResponse& response,
                                      const std::string& body, bool withholdBody);

  /// Whether a header of that name carries a secret, in any letter case.
  static bool IsSensitiveHeader(const std::string& name);

  struct Exchange;

 private:
  std::shared_ptr<Exchange> exchange_;
  std::string baseText_;
  ThreadPool* executor_;
  HttpRequestCounters* counters_;
};
