#include "Service/TimeSyncService/TimeSyncActor.h"

#include "Actors/ActorCall.h"

TimeSyncActor::TimeSyncActor(ActorRef timeSyncProxy, uint64_t periodSeconds)
    : timeSyncProxy_(std::move(timeSyncProxy)), periodSeconds_(periodSeconds) {}

void TimeSyncActor::OnStart() {
  CallableActor::OnStart();
  Sync();
}

void TimeSyncActor::RegisterObserver(const HubTimeHandler& handler) {
  bool registered = false;
  for (const HubTimeHandler& existing : observers_) {
    if (handler->IsSame(existing.get())) {
      registered = true;
      break;
    }
  }
  if (!registered) {
    observers_.push_back(handler);
  }
  Deliver();
}

void TimeSyncActor::DeregisterObserver(const HubTimeHandler& handler) {
  for (auto it = observers_.begin(); it != observers_.end(); ++it) {
    if (handler->IsSame(it->get())) {
      observers_.erase(it);
      return;
    }
  }
}

void TimeSyncActor::Sync() {
  // The next Sync counts from the end of this one, however it ends: a failed
  // one is retried a full period later.
  try {
    const ActorRef proxy = timeSyncProxy_;
    lastHubTime_ = AwaitCall(*this, GetCurrentPriority(), proxy, &TimeSyncBase::GetHubTimeInfo);
  } catch (...) {
    ScheduleNextSync();
    throw;
  }
  ScheduleNextSync();
  Deliver();
}

void TimeSyncActor::Deliver() {
  if (!lastHubTime_) {
    return;
  }
  for (const HubTimeHandler& observer : observers_) {
    observer->Handle(*lastHubTime_);
  }
}

void TimeSyncActor::ScheduleNextSync() {
  if (ActorRef self = GetSelf().lock()) {
    // Nobody holds the future: a failed Sync is reported as a future
    // destroyed unread, and the next one is scheduled by that Sync itself.
    (void)CallAsyncDelayed(*this, GetCurrentPriority(), static_cast<int64_t>(periodSeconds_ * 1000), self,
                           &TimeSyncActorBase::Sync);
  }
}
