// The service actor the in-memory principal manager is bound to: a proxy
// always addresses a service, and the in-memory kelsum has none, so this one
// only has to exist. Requests reaching it pass the checks of every service
// (client version, session, stopping) and are then dropped unanswered; a
// refusal of a check is answered as by any service.
#pragma once

#include <cstdint>
#include <memory>

#include "Service/ServiceBase/ServiceBase.h"

namespace Auth::V6 {

/// Key-stack version 2 (clients above 2.0.3613), no session-information
/// manager (a request with a session token is refused as an unexpected
/// token), throttler limit 100. Runs as the actor "DummyService".
class DummyService : public ServiceBase<CallableActor<>> {
 public:
  static constexpr KeyStackVersion kKeyStackVersion = KeyStackV2;
  static constexpr uint32_t kThrottlerLimit = 100;

  DummyService();
  ~DummyService() override;

  /// Drops the request: nothing is answered.
  void HandleRequest(std::unique_ptr<RequestMessage> request) override;
};

}  // namespace Auth::V6
