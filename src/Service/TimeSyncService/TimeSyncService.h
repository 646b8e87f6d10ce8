// The server side of time synchronisation: answers every request with its
// own wall clock. It keeps nothing per client or per request.
#pragma once

#include <cstdint>
#include <memory>

#include "Actors/Fwd.h"
#include "Service/ServiceBase/ServiceBase.h"

class TimeSyncService : public ServiceBase<CallableActor<>> {
 public:
  /// The most requests handled at once.
  static constexpr uint32_t kConcurrencyLimit = 100;

  explicit TimeSyncService(KeyStackVersion keyStackVersion);

  /// Answers with Now() as hubTime; a request without the time-sync
  /// extension fails with InvalidArgumentException "Unsupported message
  /// type". Neither field of the request is used.
  void HandleRequest(std::unique_ptr<RequestMessage> request) override;

  /// The service's clock, microseconds since the Unix epoch; every answer
  /// reads the time only here, so a test may supply its own clock.
  virtual int64_t Now();
};

/// Makes a TimeSyncService for the actor system's create call.
Actor* CreateTimeSyncService(KeyStackVersion keyStackVersion);
