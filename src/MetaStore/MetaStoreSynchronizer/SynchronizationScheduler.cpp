#include "MetaStore/MetaStoreSynchronizer/SynchronizationScheduler.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <Poco/Dynamic/Var.h>

#include "Actors/ActorCall.h"
#include "Actors/ActorEvent.h"
#include "Actors/CallAsync.h"
#include "Actors/Mutex.h"
#include "Common/Exceptions.h"
#include "Common/ExceptionWrapper.h"
#include "Common/GuardedExecution.h"
#include "Common/Utils/Settings.h"
#include "Common/Utils/ScopedAction.h"

namespace {

void SendTimerCall(uint64_t delayMilliseconds) {
  ResumableActor* actor = CurrentActor();
  static_cast<void>(CallAsyncDelayed(*actor, actor->GetCurrentPriority(), static_cast<int64_t>(delayMilliseconds),
                                     actor->GetSelf().lock(), &SyncSchedulerInternal::SynchronizeAndReschedule));
}

}  // namespace

SynchronizationScheduler::SynchronizationScheduler(const Logger& logger, ClientSynchronizerControl* target,
                                                   std::shared_ptr<Settings> settings, Timer timer)
    : Logger(logger),
      settings_(std::move(settings)),
      target_(target),
      timer_(timer ? std::move(timer) : Timer(&SendTimerCall)),
      runFinished_(std::make_unique<ActorEvent>(false)),
      runMutex_(std::make_unique<Mutex>(CurrentActor())) {}

SynchronizationScheduler::~SynchronizationScheduler() = default;

void SynchronizationScheduler::Push() {
  const uint64_t asked = ++pushesAsked_;
  const MutexLock lock(*runMutex_);
  if (!resumed_) {
    ORVIK_THROW(InvalidStateException("Metadata synchronization is currently turned off"));
  }
  if (pushesServed_ >= asked) {
    return;
  }
  // Serves every push asked so far: what their callers committed before
  // asking is committed before this run reads what to send.
  RunServingPushes("Push", [this] { target_->Push(); });
}

void SynchronizationScheduler::Synchronize() {
  const MutexLock lock(*runMutex_);
  if (!resumed_) {
    ORVIK_THROW(InvalidStateException("Metadata synchronization is currently turned off"));
  }
  // A whole cycle pushes too.
  RunServingPushes("Synchronization", [this] { target_->Synchronize(); });
}

void SynchronizationScheduler::RunServingPushes(const char* what, const std::function<void()>& run) {
  const uint64_t serving = pushesAsked_;
  inProgress_ = true;
  // A suspender waits for this run to unwind, whatever happened meanwhile:
  // a resume after the suspend must not leave it waiting for good. Woken
  // waiters are not affected by the next run's reset.
  runFinished_->Reset();
  ScopedAction finished([this] {
    inProgress_ = false;
    runFinished_->Set();
  });
  try {
    run();
  } catch (const std::exception& failure) {
    ORVIK_LOG_WARNING(*this, what << " failed: " << failure.what());
    throw;
  }
  pushesServed_ = std::max(pushesServed_, serving);
}

void SynchronizationScheduler::SuspendSync() {
  if (!resumed_) {
    return;
  }
  ORVIK_LOG_INFO(*this, "Suspending sync...");
  resumed_ = false;
  if (inProgress_) {
    target_->StopSynchronization();
    // Without the hub the run may hang on a call that is never answered.
    if (enabled_) {
      runFinished_->Await();
    }
  }
  ORVIK_LOG_INFO(*this, "Sync suspended.");
}

void SynchronizationScheduler::ResumeSync() {
  if (resumed_) {
    return;
  }
  resumed_ = true;
  ORVIK_LOG_INFO(*this, "Sync resumed.");
  ScheduleNext();
}

SynchronizerControl::SyncStatus SynchronizationScheduler::GetSyncStatus() const { return target_->GetSyncStatus(); }

void SynchronizationScheduler::SynchronizeAndReschedule() {
  scheduled_ = false;
  ExecuteSafe([this] { Synchronize(); });
  ScheduleNext();
}

void SynchronizationScheduler::SetEnabled(bool enabled) {
  enabled_ = enabled;
  if (enabled_) {
    ScheduleNext();
  }
}

void SynchronizationScheduler::ScheduleNext() {
  if (scheduled_ || !enabled_ || !resumed_) {
    return;
  }
  uint64_t interval = kDefaultIntervalMilliseconds;
  if (settings_ != nullptr) {
    interval =
        settings_->Get(kIntervalSetting, Poco::Dynamic::Var(kDefaultIntervalMilliseconds)).convert<uint64_t>();
  }
  scheduled_ = true;
  timer_(interval);
}

std::unique_ptr<SyncScheduler> CreateSynchronizationScheduler(const Logger& logger,
                                                              ClientSynchronizerControl* target,
                                                              std::shared_ptr<Settings> settings) {
  return std::make_unique<SynchronizationScheduler>(logger, target, std::move(settings));
}
