// The client of the rendezvous service: the local actor "RendezvousProxy"
// that publishes, renews, withdraws and looks up registrations on the remote
// "RendezvousService", and the helper that creates it from an address.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "Rendezvous/RendezvousService/RendezvousBase.h"
#include "Service/ServiceBase/ProxyBase.h"

class ActorSystem;

/// Threading: a resumable actor (see ProxyBase); every remote call parks the
/// running operation while answers, time-out checks, further calls and
/// renewal steps go on. Register stores the registration before it sends
/// it, and a renewal step sends whatever is stored when it runs. No locks.
///
/// The proxy has no heartbeat or session-token source: it never watches the
/// connection. A call to a service whose address refuses the connection
/// fails at once with the transport's refusal (IoException); one to a
/// service that does not answer ends by its time-out.
/// Every server version is accepted; status 0 counts as success.
class RendezvousProxyActor : public ProxyBase<RendezvousBase, RendezvousProxyControl> {
 public:
  static constexpr int64_t kCallTimeoutMilliseconds = 30000;
  static constexpr int64_t kRenewPeriodMilliseconds = 600000;
  static constexpr int64_t kMaxRetryDelayMilliseconds = 30000;
  static constexpr int64_t kTimeoutCheckPeriodMilliseconds = 1000;

  /// `service`: the remote "RendezvousService". A failed renewal is retried
  /// after the smaller of `renewPeriodMs` and 30000 ms.
  RendezvousProxyActor(const ActorRef& service, int64_t callTimeoutMs, int64_t renewPeriodMs);

  // RendezvousBase
  /// Stores the registration and sends it; the first Register while none is
  /// held starts the renewal loop, also when the send fails. Failures are
  /// logged and thrown; the new registration stays stored either way.
  void Register(const std::string& kelsumName, const RegistrationInfo& info) override;
  /// Clears the stored registration (the loop ends at its next step) and
  /// withdraws the name it was stored under; the argument is not consulted.
  void Deregister(const std::string& kelsumName) override;
  /// The registration filed under `kelsumName`, or an empty one.
  RegistrationInfo Query(const std::string& kelsumName) override;

  // RendezvousProxyControl
  void SetHostAddress(const std::string& address) override;
  void RenewRegistration() override;
  /// Tells the service reference to rebind to the host address (when set)
  /// or to its own address.
  void RecycleHostAddress() override;

 protected:
  bool CheckVersion(const ResponseMessage& response) override;
  bool IsSuccess(ServiceBaseProto::ResponseError::Status status) override;

 private:
  void SendRegistration();
  void ScheduleRenewal(int64_t delayMs);

  const std::chrono::milliseconds callTimeout_;
  std::string hostAddress_;
  RegistrationInfo registration_;
  std::string kelsumName_;
  const int64_t renewPeriodMs_;
  const int64_t retryDelayMs_;
  uint32_t failedRenewals_ = 0;
};

namespace RendezvousHelper {

/// The actor name of the proxy.
inline constexpr char kProxyName[] = "RendezvousProxy";

/// The service's actor address for `address` ("host" or "host:port"; port
/// 443 when none or 0 is given). Throws Poco's syntax error for an address
/// that is no URI authority.
std::string ServiceUri(const std::string& address);

/// Creates "RendezvousProxy" in `system` for the service at `address`, with
/// the standard call time-out and renewal period. The system must have the
/// "actor.tcp" transport registered. Fails when the actor exists already.
ActorRef CreateRendezvous(const std::string& address, ActorSystem& system);

}  // namespace RendezvousHelper
