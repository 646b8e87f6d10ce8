// Drives a client's metadata synchronisation over time: a run every
// "syncInterval" milliseconds (default 1000), counted from the end of the
// previous run, while synchronisation is resumed and the hub connection is
// up; runs asked for from outside and timer runs never overlap; suspending
// interrupts a run in progress.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "Common/Logging/Logger.h"
#include "MetaStore/Interface/MetaStoreSyncControl.h"
#include "MetaStore/Interface/SyncScheduler.h"
#include "MetaStore/Interface/SynchronizerControl.h"

class ActorEvent;
class Mutex;
class Settings;

/// Lives inside the client's metadata-store actor, which owns it, forwards
/// SynchronizerControl and SyncSchedulerInternal calls to it and reports the
/// hub connection through SetEnabled. Nothing is scheduled until it has been
/// resumed and told that the connection is up; at most one timer call is on
/// its way at any time.
///
/// The interval is read anew from the settings ("syncInterval", unsigned
/// milliseconds, default 1000; 1000 without settings) at every scheduling,
/// so a change takes effect with the next run.
///
/// Failures: Synchronize while suspended throws InvalidStateException
/// "Metadata synchronization is currently turned off"; a run's failure is
/// logged ("Synchronization failed: " at warning level) and passed to the
/// caller, or, for a timer run, logged on the root logger at debug level,
/// after which the next run is scheduled all the same.
///
/// Threading: constructed, called and destroyed on the owning resumable
/// actor's turn only (InternalErrorException "Async/Await call outside the
/// context of a resumable actor." when constructed outside one). A run
/// suspends its call while the target talks to the hub; the other calls are
/// served meanwhile. No locks: the flags belong to the actor's turn.
class SynchronizationScheduler final : public SyncScheduler, public Logger {
 public:
  static constexpr uint64_t kDefaultIntervalMilliseconds = 1000;
  static constexpr const char* kIntervalSetting = "syncInterval";

  /// Sends the timer call after the given delay in milliseconds. The default
  /// sends SyncSchedulerInternal::SynchronizeAndReschedule to the current
  /// actor's own reference, at the priority of the call being served,
  /// through the actor system's delayed delivery.
  using Timer = std::function<void(uint64_t delayMilliseconds)>;

  /// `target` (the metadata store) is not owned and must outlive the
  /// scheduler; `settings` may be null.
  SynchronizationScheduler(const Logger& logger, ClientSynchronizerControl* target,
                           std::shared_ptr<Settings> settings, Timer timer = {});
  ~SynchronizationScheduler() override;

  /// One run now, after any run in progress; does not schedule.
  void Synchronize() override;
  void Push() override;
  /// No new runs; a run in progress is asked to stop and, while the hub
  /// connection is up, waited for.
  void SuspendSync() override;
  /// Runs allowed again; the next one is scheduled.
  void ResumeSync() override;
  /// The target's status, unchanged.
  SyncStatus GetSyncStatus() const override;
  void SynchronizeAndReschedule() override;

  /// The hub connection's state; true schedules the next run.
  void SetEnabled(bool enabled) override;

  bool IsResumed() const noexcept { return resumed_; }
  bool IsScheduled() const noexcept { return scheduled_; }
  bool IsInProgress() const noexcept { return inProgress_; }

 private:
  // Runs a push or a whole cycle under the run mutex the caller holds, as
  // the run under way that suspenders wait for; it serves every push asked
  // before it began.
  void RunServingPushes(const char* what, const std::function<void()>& run);
  void ScheduleNext();

  std::shared_ptr<Settings> settings_;
  ClientSynchronizerControl* target_;
  Timer timer_;
  bool resumed_ = false;
  bool inProgress_ = false;
  /// The pushes asked for, and how many of them a run that began after
  /// them has served: a push waits for the run under way, then returns
  /// where the one after it served it.
  uint64_t pushesAsked_ = 0;
  uint64_t pushesServed_ = 0;
  std::unique_ptr<ActorEvent> runFinished_;
  std::unique_ptr<Mutex> runMutex_;
  bool scheduled_ = false;
  bool enabled_ = false;
};

/// The factory of the client's metadata-store actor: a scheduler whose timer
/// call goes to the actor itself.
std::unique_ptr<SyncScheduler> CreateSynchronizationScheduler(const Logger& logger,
                                                              ClientSynchronizerControl* target,
                                                              std::shared_ptr<Settings> settings);
