// The interface of the local REST service: the route table that components
// publish their handlers in, and the service's life cycle.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Rest/HttpHandlerBase.h"

class Logger;
class SecureString;

class RestfulServiceBase {
 public:
  /// Route (compared byte for byte) to its one handler.
  using Handlers = std::map<std::string, std::shared_ptr<HttpHandlerBase>>;

  RestfulServiceBase() = default;
  virtual ~RestfulServiceBase() = default;

  RestfulServiceBase(const RestfulServiceBase&) = delete;
  RestfulServiceBase& operator=(const RestfulServiceBase&) = delete;

  /// Binds `handler` to `route`, replacing any handler there. Allowed before
  /// and while the service runs; throws InvalidStateException once stopped.
  virtual void RegisterHandler(const std::string& route, std::shared_ptr<HttpHandlerBase> handler) = 0;

  /// Removes the handler of exactly `route` and then Stops it (outside the
  /// service's lock). Throws InvalidStateException once stopped.
  virtual void UnregisterHandler(const std::string& route) = 0;

  /// One entry, "<address>:<port>".
  virtual std::vector<std::string> GetEndpoints() const = 0;

  /// One entry, "http://<address>:<port>".
  virtual std::vector<std::string> GetUrls() const = 0;

  virtual bool IsRunning() const = 0;

  /// Binds the listening socket ahead of Start.
  virtual void Listen() = 0;

  /// Starts serving (binding first unless Listen did).
  virtual void Start() = 0;

  /// Stops serving for good; waits for the request in progress.
  virtual void Stop() = 0;

  /// From now on a request is served only when its header "Authorization"
  /// is "Bearer " followed by `secret` (compared in constant time); any
  /// other is answered 401 "Unauthorized" before a handler sees it. The
  /// request paths in `openPaths` (exact, without the leading "/") stay open
  /// to every local process. An empty secret is refused with
  /// InvalidArgumentException: it would admit everybody.
  virtual void RequireSecret(const SecureString& secret, std::set<std::string> openPaths) = 0;

  /// Whether a request with these headers carries the secret set by
  /// RequireSecret (always, without one): the routes open to every local
  /// process tell such a request more than they tell the others.
  virtual bool CarriesSecret(const std::vector<std::pair<std::string, std::string>>& headers) const = 0;

  /// Tells every registered handler that the process is exiting.
  virtual void NotifyExiting() = 0;

  /// The handler of the longest route matching `path`, which is rewritten to
  /// the part below the route; empty when none matches or the service is not
  /// running.
  virtual std::shared_ptr<HttpHandlerBase> FindHandler(std::string& path) = 0;

  /// A copy of the route table.
  virtual Handlers GetHandlers() = 0;

  virtual const Logger& GetLogger() const = 0;
};
