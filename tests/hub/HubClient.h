// A client process side for tests against the hub: an actor system with a
// TCP actor transport that trusts the hub's CA and reaches a kelsum's
// services at the hub's port.
#pragma once

#include <memory>
#include <string>

#include "Actors/Fwd.h"

class ActorSystem;
class TcpActorTransport;

namespace TestHub {

/// The name the hub's certificate is made for.
inline constexpr char kHubCertificateName[] = "hub.test";

class HubClient {
 public:
  /// Trusts `caPem` for a certificate made for `hostName`, as the product's
  /// clients check the hub's name, and resolves `kelsumId` to
  /// 127.0.0.1:`port`.
  HubClient(const std::string& caPem, const std::string& kelsumId, uint16_t port,
            const std::string& hostName = kHubCertificateName);
  ~HubClient();
  HubClient(const HubClient&) = delete;
  HubClient& operator=(const HubClient&) = delete;

  /// Points the kelsum at another port (a restarted hub).
  void SetHubPort(uint16_t port);
  /// The remote reference of the kelsum's `service`.
  ActorRef Service(const std::string& service);
  ActorSystem& System() { return *system_; }
  /// The client's transport (name resolution, host registration).
  TcpActorTransport& Transport() { return *transport_; }

 private:
  std::string kelsumId_;
  std::unique_ptr<ActorSystem> system_;
  std::shared_ptr<TcpActorTransport> transport_;
};

}  // namespace TestHub
