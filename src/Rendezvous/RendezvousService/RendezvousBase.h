// The rendezvous service's interface, served remotely by the rendezvous
// proxy and locally by the registry behind the service actor, and the
// proxy's own control interface. Actor interfaces: called by typed calls.
#pragma once

#include <string>

#include "Rendezvous/RendezvousService/RegistrationInfo.h"

/// The actor name under which the rendezvous service is reached.
inline constexpr char kRendezvousServiceName[] = "RendezvousService";

class RendezvousBase {
 public:
  virtual ~RendezvousBase() = default;
  /// Files `info` under `kelsumName`, replacing what was filed there.
  virtual void Register(const std::string& kelsumName, const RegistrationInfo& info) = 0;
  /// Withdraws the registration filed under `kelsumName`.
  virtual void Deregister(const std::string& kelsumName) = 0;
  /// The registration filed under `kelsumName`; an empty one (all-zero
  /// UUID) when there is none.
  virtual RegistrationInfo Query(const std::string& kelsumName) = 0;
};

/// The rendezvous proxy's own operations.
class RendezvousProxyControl {
 public:
  virtual ~RendezvousProxyControl() = default;
  /// The address that RecycleHostAddress rebinds to, when not empty.
  virtual void SetHostAddress(const std::string& address) = 0;
  /// One step of the loop that keeps a registration published; schedules
  /// the next step itself.
  virtual void RenewRegistration() = 0;
  /// Makes the service reference drop its host and resolve the service's
  /// address anew.
  virtual void RecycleHostAddress() = 0;
};
