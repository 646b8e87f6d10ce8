// How a client reaches its service: endpoint, time-outs, proxy, TLS checks,
// connection limit and where its asynchronous calls run.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Compat/Http/HttpTypes.h"

namespace Aws {
namespace Utils {
namespace Threading {
class Executor;
}
}  // namespace Utils

namespace Client {

class RetryStrategy;

struct ClientConfiguration {
  std::string userAgent;
  Http::Scheme scheme = Http::Scheme::HTTPS;
  std::string region;
  /// Host[:port] (or a URL) to send requests to instead of the service's.
  std::string endpointOverride;
  /// Connections kept open and used at once across all hosts; 0 means no
  /// limit. Requests beyond it wait for a free connection.
  unsigned maxConnections = 25;
  /// Time to establish a connection (TCP and TLS).
  long connectTimeoutMs = 1000;
  /// Longest time without any data moving, in either direction, while a
  /// request is under way (rounded up to whole seconds).
  long requestTimeoutMs = 3000;
  /// Longest time for a whole request; 0 means no limit.
  long httpRequestTimeoutMs = 0;
  Http::Scheme proxyScheme = Http::Scheme::HTTP;
  std::string proxyHost;
  unsigned proxyPort = 0;
  std::string proxyUserName;
  std::string proxyPassword;
  /// Redirects followed, each to an http or https URL; 0 follows none. A
  /// client that signs its requests keeps it at 0: a signature, or the
  /// headers signed with it, belong to the one address they were made for.
  long maxRedirects = 0;
  /// Verify the peer's certificate chain and host name.
  bool verifySSL = true;
  /// A PEM file of trusted CAs and a directory of them, else the system's.
  std::string caFile;
  std::string caPath;
  std::shared_ptr<Utils::Threading::Executor> executor;
  /// Asked by the service clients after each failure; the HTTP client
  /// itself never repeats a request.
  std::shared_ptr<RetryStrategy> retryStrategy;
};

}  // namespace Client
}  // namespace Aws
