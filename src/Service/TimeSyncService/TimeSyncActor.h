// Keeps the client's components on the hub's clock: asks the time-sync
// proxy for the hub time at start and once every period, and hands each
// answer to the registered observers.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "Actors/CallableActor.h"
#include "Actors/MethodCallMessage.h"
#include "Service/TimeSyncService/TimeSyncBase.h"

using HubTimeHandler = std::shared_ptr<EventHandlerBase<const HubTimeInfo&>>;

/// Served by actors that follow the hub's clock: the handlers they register
/// with the time-sync actor deliver each sample as this call.
class TimeSync {
 public:
  virtual ~TimeSync() = default;
  virtual void OnHubTimeInfo(const HubTimeInfo& sample) = 0;
};

class TimeSyncActorBase {
 public:
  virtual ~TimeSyncActorBase() = default;
  /// Adds the handler unless an equal one is registered, then delivers the
  /// last hub time (if any) to every handler, the new one included.
  virtual void RegisterObserver(const HubTimeHandler& handler) = 0;
  /// Removes the first handler equal to `handler`.
  virtual void DeregisterObserver(const HubTimeHandler& handler) = 0;
  /// Fetches the hub time now, keeps it, delivers it, and schedules the next
  /// Sync one period after this one ends (also when it fails).
  virtual void Sync() = 0;
};

/// A resumable actor: every member is touched on its own host only; while
/// Sync awaits the proxy, registrations may run. A handler's exception ends
/// the delivery that raised it.
class TimeSyncActor : public CallableActor<TimeSyncActorBase> {
 public:
  TimeSyncActor(ActorRef timeSyncProxy, uint64_t periodSeconds);

  /// Runs the first Sync; its failure fails the start.
  void OnStart() override;

  void RegisterObserver(const HubTimeHandler& handler) override;
  void DeregisterObserver(const HubTimeHandler& handler) override;
  void Sync() override;

 private:
  void Deliver();
  void ScheduleNextSync();

  std::deque<HubTimeHandler> observers_;
  std::optional<HubTimeInfo> lastHubTime_;
  ActorRef timeSyncProxy_;
  uint64_t periodSeconds_;
};
