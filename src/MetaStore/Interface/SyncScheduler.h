// What the client's metadata-store actor needs of the scheduler that drives
// its store's synchronisation over time. The actor owns one, forwards its
// synchronisation controls and its own timer call to it and reports the hub
// connection to it; the scheduler itself lives with the synchroniser, so the
// actor is handed a factory.
#pragma once

#include <functional>
#include <memory>

#include "MetaStore/Interface/SynchronizerControl.h"

class ClientSynchronizerControl;
class Logger;
class Settings;

/// The scheduler's timer call, which its owning actor sends to itself so
/// that every timed run happens on the actor's turn.
class SyncSchedulerInternal {
 public:
  virtual ~SyncSchedulerInternal() = default;
  /// One run, its failure logged, then the next run scheduled.
  virtual void SynchronizeAndReschedule() = 0;
};

/// Used on its owning actor's turn only.
class SyncScheduler : public SynchronizerControl, public SyncSchedulerInternal {
 public:
  /// The hub connection's state; true schedules the next run.
  virtual void SetEnabled(bool enabled) = 0;
};

/// Makes a scheduler on the owning actor's turn from the actor's logger,
/// the store's synchroniser control (not owned; it must outlive the
/// scheduler) and the store's shared settings (may be null).
using SyncSchedulerFactory = std::function<std::unique_ptr<SyncScheduler>(
    const Logger& logger, ClientSynchronizerControl* target, std::shared_ptr<Settings> settings)>;
