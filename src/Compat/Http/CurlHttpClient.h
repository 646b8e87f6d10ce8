// The HTTP client of the object stores: libcurl's multi interface driven by
// one thread of its own, whatever the number of requests in flight.
#pragma once

#include <functional>
#include <memory>

#include "Compat/Client/ClientConfiguration.h"
#include "Compat/Http/HttpRequest.h"
#include "Compat/Http/HttpResponse.h"

namespace Aws {
namespace Http {

/// Called once per request with its response (a client error included), on
/// the client's thread: it must be quick and hand longer work elsewhere (an
/// executor). It may start further requests on the same client.
using ResponseHandler = std::function<void(std::shared_ptr<HttpResponse>)>;

/// Requests run concurrently over connections that the client keeps open and
/// reuses, at most `maxConnections` of them; requests beyond that wait for a
/// connection. A redirect is the response unless the configuration asks
/// for redirects to be followed (`maxRedirects`, to http and https only). Bodies stream from the request's body
/// stream and into the response's stream in place. Safe to use from any thread. The destructor ends the requests
/// still in flight, each with a CLIENT_SHUT_DOWN error; it must not run inside a response handler.
///
/// Logged (logger "AWS.Http", debug): method and URL without its query of
/// each request when it is submitted, then its status and time. Never a header or a query: they carry
/// credentials and signatures.
class CurlHttpClient {
 public:
  explicit CurlHttpClient(const Client::ClientConfiguration& configuration);
  ~CurlHttpClient();
  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;

  void MakeRequestAsync(const std::shared_ptr<HttpRequest>& request, ResponseHandler handler);
  /// Waits for the response; not from a response handler.
  std::shared_ptr<HttpResponse> MakeRequest(const std::shared_ptr<HttpRequest>& request);

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace Http
}  // namespace Aws
