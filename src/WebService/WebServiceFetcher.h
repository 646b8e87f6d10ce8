// The actor that sends every request of the client to the web service: it
// keeps the service's base address, adds the product headers and a trace id,
// runs the exchange on a thread of its own and turns the service's failures
// into the project's exceptions. Network failures move on through the
// proxies the resolver knows for the address.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Actors/ActorEvent.h"
#include "Actors/CallableActor.h"
#include "Actors/ThreadPool.h"
#include "Common/Logging/Logger.h"
#include "Common/Proxy/ProxyResolver.h"
#include "Common/Proxy/TcpProxyConfig.h"
#include "WebService/WebServiceFetcherBase.h"

class HttpException;

/// A resumable callable actor. Every exchange runs on its one pool thread,
/// in the order handed over, while the asking call is parked, so several
/// calls may be in flight. Address, current proxy, gate and resolver are
/// touched only by the actor's calls, one at a time, and need no lock.
///
/// A stop waits for the exchange in flight and fails those still queued, so
/// that no call stays parked on an exchange that will never run (which
/// would hold the actor's stop, and the actor system's, for good).
///
/// A request that may have reached the service is never sent again: once a
/// connection for a POST or PATCH stood, a later failure (a time-out above
/// all) ends the call instead of moving on to the next proxy, so an
/// operation such as a token refresh never runs twice.
class WebServiceFetcher : public CallableActor<WebServiceFetcherBase> {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  /// How long an exchange may take for each of connecting, sending and
  /// receiving, unless the owner says otherwise.
  static constexpr std::chrono::milliseconds kDefaultTimeout{15000};
  /// An exchange that waited longer in the pool's queue is failed unsent.
  static constexpr std::chrono::seconds kQueueLimit{45};

  /// With the resolver "webservice" over `proxyOverride` (empty: none).
  WebServiceFetcher(const std::string& baseAddress, const std::string& proxyOverride);
  /// Throws the URI library's syntax error for an address that is no URI.
  WebServiceFetcher(const std::string& baseAddress, std::unique_ptr<ProxyResolverBase> resolver,
                    std::chrono::milliseconds timeout = kDefaultTimeout);
  ~WebServiceFetcher() override;

  void SetServiceUrl(const std::string& address) override;
  std::string GetServiceUrl() const override;
  JsonObjectPtr Fetch(const FetchParams& params) const override;
  JsonArrayPtr FetchArray(const FetchParams& params) const override;
  void FetchNoContent(const FetchParams& params) const override;

  void OnStop() override;

  /// 27 random bytes in single-line Base64: 36 characters.
  static std::string GenerateTraceId();
  /// Headers 1 to 4 of every request, in order.
  static Headers StandardHeaders(const std::string& traceId);
  /// Every header of the request, in order.
  static Headers RequestHeaders(const FetchParams& params, const std::string& traceId);

 private:
  // The body of a 2xx answer; nothing for 202 and 204.
  struct Answer;

  static std::string ParseServiceUri(const std::string& text);
  void UpdateProxy();
  template <typename R, typename Extract>
  R FetchTraced(const FetchParams& params, Extract extract) const;
  Answer DoFetch(const FetchParams& params, const std::string& traceId) const;
  std::string PrepareUri(const FetchParams& params) const;
  void HandleHttpException(const HttpException& error, const FetchParams& params) const;
  Answer Exchange(const std::string& uri, const FetchParams& params, const std::string& traceId,
                  const TcpProxyConfig& proxy, bool& reached) const;

  // The calls are const towards their callers but move the proxy on and
  // hold the gate: actor-owned state, touched by one call at a time.
  std::unique_ptr<ThreadPool> pool_;
  std::string baseAddress_;  // normalised text, empty when none
  std::unique_ptr<ProxyResolverBase> resolver_;
  mutable TcpProxyConfig currentProxy_{"", ""};
  mutable ActorEvent proxyGate_;
  const std::chrono::milliseconds timeout_;
  Logger logger_{"WebServiceFetcher"};
};
