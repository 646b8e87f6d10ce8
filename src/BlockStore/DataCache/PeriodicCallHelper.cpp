/*
 * Runs the stored function and then asks for the next run through an arm function, which by
 * default sends the current actor a delayed call to itself.
 */
#include "BlockStore/DataCache/PeriodicCallHelper.h"

#include <memory>
#include <utility>

#include "Actors/ActorCall.h"
#include "Actors/CallAsync.h"
#include "Actors/ResumableActor.h"
#include "Common/GuardedExecution.h"

namespace {

// The delayed call to the current actor's own reference; its future is
// dropped, so nothing waits for the run.
void SendNextCall(int64_t delayMilliseconds) {
  ResumableActor* current = CurrentActor();
  const ActorRef self = current->GetSelf().lock();
  static_cast<void>(CallAsyncDelayed(*current, current->GetCurrentPriority(), delayMilliseconds, self,
                                     &PeriodicCallBase::PeriodicCall));
}

}  // namespace

PeriodicCallHelper::PeriodicCallHelper(uint64_t periodSeconds, std::function<void()> function)
    : PeriodicCallHelper(periodSeconds, std::move(function), &SendNextCall) {}

PeriodicCallHelper::PeriodicCallHelper(uint64_t periodSeconds, std::function<void()> function, Arm arm)
    : periodSeconds_(periodSeconds), function_(std::move(function)), arm_(std::move(arm)) {}

void PeriodicCallHelper::PeriodicCall() {
  ExecuteSafe([this] { function_(); });
  // Seconds become milliseconds here: a period of 30 arms a delay of 30000, and a period of 0 arms
  // the next run with no delay.
  arm_(static_cast<int64_t>(periodSeconds_ * 1000));
}
