// The local HTTP/1.1 server on which the daemon and the client's components
// publish their REST routes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Common/Logging/Logger.h"
#include "Common/ThreadAnnotations.h"
#include "Rest/RestfulServiceBase.h"

namespace Poco {
namespace Net {
class ServerSocket;
}  // namespace Net
}  // namespace Poco

namespace RestInternal {
class RequestGate;
}  // namespace RestInternal

/// Serves the routes registered on it over HTTP on a loopback address.
/// Every request becomes one call of its route handler's verb operation;
/// the handler's output is the reply body, declared "application/json", and
/// its exceptions become the error replies (405 not implemented, 404 not
/// found, the carried status of HttpErrorException, 400 for anything else).
/// The route "help" lists all routes.
///
/// Only loopback addresses (127.0.0.0/8, ::1) are bound; any other address
/// is refused with BindToPortException, so the API never leaves the host.
///
/// Requests of different connections run side by side on a bounded set of
/// workers; a connection reaches one only once its whole request head has
/// arrived (within 5 seconds of its accept), so that clients that send
/// nothing or send slowly keep nobody else waiting. Each connection carries
/// one request. Route registration and the life-cycle calls may come from
/// any thread; a handler's operation runs without the service's lock held.
class RestfulService : public RestfulServiceBase {
 public:
  enum State : int32_t { Initialized = 0, Started = 1, Stopped = 2 };

  /// Port 0 lets the system choose at bind time. Binds nothing yet.
  RestfulService(const std::string& address, uint16_t port, const std::string& loggerName);
  ~RestfulService() override;

  void RegisterHandler(const std::string& route, std::shared_ptr<HttpHandlerBase> handler) override;
  void UnregisterHandler(const std::string& route) override;

  /// Removes exactly `route` and returns its handler (empty when absent)
  /// without stopping it. Throws InvalidStateException once stopped.
  std::shared_ptr<HttpHandlerBase> EraseHandler(const std::string& route);

  std::vector<std::string> GetEndpoints() const override;
  std::vector<std::string> GetUrls() const override;
  bool IsRunning() const override;

  /// Throws InvalidStateException unless Initialized and not yet listening;
  /// BindToPortException when the address cannot be bound.
  void Listen() override;

  /// No effect when started; throws InvalidStateException once stopped.
  /// Binds now unless Listen did. A failure leaves the service Initialized.
  void Start() override;

  /// Aborts the connections in progress and joins the server's threads.
  /// Final; a second call does nothing. Must not be called from a handler.
  void Stop() override;

  void RequireSecret(const SecureString& secret, std::set<std::string> openPaths) override;
  /// Whether a request for `path` with this "Authorization" header value
  /// passes the secret set by RequireSecret (always, without one).
  bool Admits(const std::string& path, const std::string& authorization) const;
  bool CarriesSecret(const std::vector<std::pair<std::string, std::string>>& headers) const override;

  void NotifyExiting() override;
  std::shared_ptr<HttpHandlerBase> FindHandler(std::string& path) override;
  Handlers GetHandlers() override;
  const Logger& GetLogger() const override;

  /// The bound port (the chosen one after binding port 0). Throws
  /// InvalidStateException "Port is not initialized yet." while 0.
  uint16_t GetPort() const;

  /// Resolves the address, refuses a non-loopback one, binds with address
  /// reuse and listens with a backlog of 64; records the bound port.
  Poco::Net::ServerSocket BindAndListen();

 private:
  bool CarriesSecretLocked(const std::string& authorization) const REQUIRES(lock_);
  // Owned by Start/Stop (the life-cycle caller's thread).
  std::unique_ptr<RestInternal::RequestGate> gate_;

  // Set in the constructor, then read-only.
  const std::string address_;

  std::atomic<uint16_t> port_;
  Logger logger_;
  std::unique_ptr<Poco::Net::ServerSocket> preparedSocket_;  // from Listen until Start

  std::shared_ptr<HttpHandlerBase> EraseHandlerLocked(const std::string& route) REQUIRES(lock_);

  // Never held while a route's handler runs.
  mutable ThreadMutex lock_;
  Handlers routes_ GUARDED_BY(lock_);
  std::unique_ptr<SecureString> secret_ GUARDED_BY(lock_);  // none: everybody is admitted
  std::set<std::string> openPaths_ GUARDED_BY(lock_);
  std::atomic<int32_t> state_;  // changed to Started/Stopped under lock_
};
