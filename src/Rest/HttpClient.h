// A small client for the local REST API of another running instance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Common/Utils/PocoJsonFwd.h"

namespace Poco {
namespace Net {
class SocketAddress;
}  // namespace Net
}  // namespace Poco

class HttpClientBase {
 public:
  using QueryParameters = std::vector<std::pair<std::string, std::string>>;
  /// Request headers, sent in order; a repeated name is sent again.
  using HttpHeaders = std::vector<std::pair<std::string, std::string>>;
  /// Whether a failed request writes its reason to the standard error
  /// stream.
  enum DisplayError : uint8_t { kQuiet = 0, kDisplay = 1 };

  HttpClientBase() = default;
  virtual ~HttpClientBase() = default;

  HttpClientBase(const HttpClientBase&) = delete;
  HttpClientBase& operator=(const HttpClientBase&) = delete;

  /// The body of the last successful request, parsed; empty when it was not
  /// JSON or a later request has started.
  virtual Poco::Dynamic::Var GetResponse() = 0;
  /// The last body when it was a JSON object, else null.
  virtual JsonObjectPtr GetJsonObject() = 0;
  /// The last body when it was a JSON array, else null.
  virtual JsonArrayPtr GetJsonArray() = 0;

  /// Each sends one request and returns whether the reply had status 200.
  /// Failures never throw: they give false and, with kDisplay, a text on
  /// the standard error stream.
  virtual bool HttpGet(const std::string& path, const QueryParameters& parameters, const HttpHeaders& headers,
                       DisplayError display) = 0;
  virtual bool HttpPut(const std::string& path, const QueryParameters& parameters, const HttpHeaders& headers,
                       DisplayError display) = 0;
  virtual bool HttpPost(const std::string& path, const QueryParameters& parameters, const HttpHeaders& headers,
                        DisplayError display) = 0;
  virtual bool HttpDelete(const std::string& path, const QueryParameters& parameters, const HttpHeaders& headers,
                          DisplayError display) = 0;

  /// The local address of the connection. Throws InvalidSessionException
  /// "HttpClient has no session!" before the first request made one.
  virtual Poco::Net::SocketAddress GetSocketAddress() const = 0;
};

/// Where an HttpClient connects. An empty host means there is nothing to
/// connect to.
struct HttpClientConnection {
  std::string host;
  uint16_t port = 0;
  // The connect, send and receive time-out, and the most a whole reply may
  // take to arrive (0: none): a server that trickles its reply is cut off.
  int64_t timeoutSeconds = 0;
  // The most bytes a reply's body may hold (0: no limit): a longer one
  // fails the request as soon as it has passed the limit.
  std::size_t mostBodyBytes = 0;
};

/// Keeps one HTTP session to the endpoint its provider names, asked on the
/// first request (and again after a provider answered with no host). A
/// failed request closes the connection; the next one reconnects.
/// Not thread-safe: one client per caller thread.
class HttpClient : public HttpClientBase {
 public:
  using ConnectionProvider = std::function<HttpClientConnection()>;

  explicit HttpClient(ConnectionProvider provider);
  ~HttpClient() override;

  Poco::Dynamic::Var GetResponse() override;
  JsonObjectPtr GetJsonObject() override;
  JsonArrayPtr GetJsonArray() override;

  bool HttpGet(const std::string& path, const QueryParameters& parameters, const HttpHeaders& headers,
               DisplayError display) override;
  bool HttpPut(const std::string& path, const QueryParameters& parameters, const HttpHeaders& headers,
               DisplayError display) override;
  bool HttpPost(const std::string& path, const QueryParameters& parameters, const HttpHeaders& headers,
                DisplayError display) override;
  bool HttpDelete(const std::string& path, const QueryParameters& parameters, const HttpHeaders& headers,
                  DisplayError display) override;

  Poco::Net::SocketAddress GetSocketAddress() const override;

  /// Sends `method` with the path, the percent-encoded query and the
  /// headers. True for status 200 (a JSON object or array body is kept; a
  /// body that is not JSON is not an error); false for no session, another
  /// status, a body beyond the connection's limit, a reply slower than its
  /// time-out, or any failure.
  bool HttpRequest(const std::string& method, const std::string& path, const QueryParameters& parameters,
                   const HttpHeaders& headers, DisplayError display);

 private:
  struct State;

  // The session, created on first use; null while the provider names no host.
  State& GetSession();

  ConnectionProvider provider_;
  std::unique_ptr<State> state_;  // session and the last reply
};
