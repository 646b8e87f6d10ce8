// Turns named client events into JSON records and uploads them to the web
// service's POST "telemetry/events". Every event starts an upload of all
// that is pending; a failed upload is retried with growing delays and a
// batch that keeps failing goes back to the pending list to travel with the
// next upload. Pending events live in memory only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/uuid/uuid.hpp>

#include "Actors/ActorRef.h"
#include "Actors/Barrier.h"
#include "Actors/CallableActor.h"
#include "Common/BasicTypes/Version.h"
#include "Common/Logging/Logger.h"
#include "Common/Utils/PocoJsonFwd.h"
#include "Telemetry/TelemetryActorBase.h"

/// Fixed for the actor's life.
struct TelemetryActorParams {
  ActorRef headers;  ///< a WebServiceHeaders actor
  ActorRef fetcher;  ///< a WebServiceFetcherBase actor
  std::string component = "Daemon";
  NodeId nodeId = 0;
  boost::uuids::uuid kelsumId{};
  std::optional<boost::uuids::uuid> userId;
  std::optional<boost::uuids::uuid> serviceAccountId;
  std::optional<std::string> workspaceId;
  std::string componentVersion;
};

/// A resumable callable actor; every member is touched by its own calls on
/// its host only. A flush parks while it awaits the headers actor, the
/// fetcher or a retry delay, and other SendEvent calls run meanwhile, each
/// with a batch of its own; the flush barrier counts them so that the stop
/// waits for all of them before its final flush.
class TelemetryActor : public CallableActor<TelemetryActorBase> {
 public:
  /// Retry policy: delays from 1000 ms doubling to 60000 ms, at most six
  /// attempts per batch. `delayDivisorForTest` shortens the waits (not the
  /// delays logged) so tests need not wait for real seconds.
  explicit TelemetryActor(TelemetryActorParams params, int64_t delayDivisorForTest = 1);
  ~TelemetryActor() override;

  void SendEvent(const std::string& eventName, JsonObjectPtr customData,
                 const std::optional<std::string>& source) override;

  /// Waits for the flushes in progress, uploads what is still pending once
  /// (without retries: the fetcher refuses a stopping actor's calls), then
  /// stops.
  void OnStop() override;

 private:
  // The events not yet uploaded, oldest first; keeps Poco's JSON types out
  // of this header.
  struct PendingEvents;

  void FlushEvents();
  bool IsRunning() const;

  TelemetryActorParams params_;
  const std::unique_ptr<PendingEvents> pending_;  // never null
  std::string platform_ = "Linux";
  std::string platformVersion_;
  Barrier flushBarrier_;
  int64_t delayDivisor_;
  Logger logger_{"TelemetryActor"};
};
