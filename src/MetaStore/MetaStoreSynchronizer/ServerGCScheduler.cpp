/*
 * Ties wall-clock time to sync time through stored markers, and uses a marker of retention age to
 * decide how far deletion records may be collected. Reconfigure takes the settings and starts the
 * cycle; each accepted ExecuteAndSchedule call saves a marker, collects if an old enough one
 * exists, and posts the next call. The iteration counter ties these together: posting a call makes
 * those posted before it stale. The marker records outlive the object, so a new start resumes the
 * rhythm from the newest one.
 */
#include "MetaStore/MetaStoreSynchronizer/ServerGCScheduler.h"

#include <memory>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ResumableActorHostBase.h"
#include "Common/Exceptions.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Logging/LoggingSystem.h"
#include "Common/Tuple/Tuple.h"
#include "ConfigManager/Settings/Setting.h"
#include "MetaStore/Common/MetaStoreUpdates.h"
#include "MetaStore/Common/StageInterfaces.h"
#include "MetaStore/Common/StageRecords.h"
#include "MetaStore/Interface/MetaStoreSyncControl.h"
#include "MetaStore/MetaStoreSynchronizer/MetaStoreGC.h"
#include "MetaStore/MetaStoreSynchronizer/ServerSynchronizer.h"

namespace {

const char kRetentionPeriod[] = "RetentionPeriod";
const char kMarkerInterval[] = "MarkerInterval";

// Every marker up to and including `timeMs`.
BoxedRange MarkersUpTo(uint64_t timeMs) {
  // The minimum element sorts before any time, so the range needs no knowledge of the oldest
  // marker.
  Tuple lowest;
  lowest.Append(TupleElement::Min());
  return BoxedRange(BoxedKey(BoxedIndex::GcRetention, lowest), ServerGCScheduler::MakeMarkerKey(timeMs));
}

StageQuery Unlimited(const BoxedRange& range) {
  return StageQuery(BoxedRange(range), kNoSnapshotId, UINT64_MAX, UINT64_MAX);
}

void Commit(MetaStoreUpdater* updater, MetaStoreUpdates* set) {
  const std::vector<MetaStoreUpdates*> sets{set};
  updater->PrepareUpdates(sets);
  updater->CommitUpdates(sets);
}

}  // namespace

ServerGCScheduler::ServerGCScheduler(MetaStoreGCBase* gc, StageAccessor* accessor, MetaStoreUpdater* updater,
                                     SyncTimeProvider* times)
    : gc_(gc), accessor_(accessor), updater_(updater), times_(times) {}

ServerGCScheduler::~ServerGCScheduler() = default;

// The time is the key itself, so key order is time order; FindMarker and DelayUntilNextMarker rely
// on this when they take the last entry.
BoxedKey ServerGCScheduler::MakeMarkerKey(uint64_t timeMs) {
  Tuple inner;
  inner.Append(TupleElement(timeMs));
  return BoxedKey(BoxedIndex::GcRetention, inner);
}

// Posts a delayed PerformGC to the actor now running; outside an actor it does nothing and leaves
// the counter alone. If call 3 is still pending, this posts number 4, and ExecuteAndSchedule later
// turns 3 away, so only one chain of calls goes on.
void ServerGCScheduler::Schedule(int64_t delayMs) {
  ResumableActor* actor = ResumableActorHostBase::currentActor;
  if (actor == nullptr) {
    return;
  }
  ++iteration_;
  static_cast<void>(CallAsyncDelayed(*actor, actor->GetCurrentPriority(), delayMs, actor->GetSelf().lock(),
                                     &MetaStoreGCControl::PerformGC, iteration_));
  ORVIK_LOG_DEBUG(LoggingSystem::Instance(), "Scheduled GC iteration: " << delayMs << " ms.");
}

bool ServerGCScheduler::ExecuteAndSchedule(uint64_t iteration) {
  // A later Schedule superseded this call.
  if (iteration < iteration_) {
    return false;
  }
  try {
    RunIteration();
  } catch (const ActorStoppedException&) {
    // A stopping actor gets no further call, unlike the other failures below.
    return false;
  } catch (...) {
    // The next call is posted before the error leaves, so one failed iteration does not end the
    // cycle.
    if (markerInterval_ > 0) {
      Schedule(markerInterval_);
    }
    throw;
  }
  if (markerInterval_ > 0) {
    Schedule(markerInterval_);
  }
  return true;
}

// With now at 100000 and a retention of 60000 the cutoff is 40000. Of markers at 30000, 39000 and
// 50000, the one at 39000 supplies the Version for the collector, and then 30000 and 39000 are
// deleted. A retention period of 0 saves markers but collects nothing.
void ServerGCScheduler::RunIteration() {
  const uint64_t now = times_->GetCurrentTimeMs();
  SaveMarker(now);
  if (retentionPeriod_ == 0) {
    return;
  }
  // A clock younger than the retention period has no marker that old; the
  // difference must not wrap around to the newest marker.
  if (now < static_cast<uint64_t>(retentionPeriod_)) {
    return;
  }
  const uint64_t cutoff = now - static_cast<uint64_t>(retentionPeriod_);
  const std::optional<Version> marker = FindMarker(cutoff);
  if (!marker) {
    return;
  }
  ORVIK_LOG_INFO(LoggingSystem::Instance(), "Metadata GC started.");
  const uint64_t collected = gc_->PerformGC(*marker);
  ORVIK_LOG_INFO(LoggingSystem::Instance(), "Metadata GC completed up to version vector: "
                                                << *marker << ". Collected deletion records: " << collected);
  // Comes after the collection: if that throws, the markers stay and a later iteration can find
  // them again.
  DeleteMarkers(cutoff);
}

// Stores the current sync time under the clock time, as the single element that FindMarker reads
// back.
void ServerGCScheduler::SaveMarker(uint64_t timeMs) {
  const Version syncTime = times_->GetCurrentSyncTime();
  Tuple value;
  value.Append(TupleElement(syncTime));
  MetaStoreUpdates set;
  set.AddPut(MakeMarkerKey(timeMs), BoxedValue(value));
  Commit(updater_, &set);
  ORVIK_LOG_DEBUG(LoggingSystem::Instance(), "Saved metadata GC marker: " << timeMs << " -> " << syncTime);
}

std::optional<Version> ServerGCScheduler::FindMarker(uint64_t timeMs) {
  std::unique_ptr<StageReverseIterator> markers = accessor_->GetReverseIterator(Unlimited(MarkersUpTo(timeMs)));
  // The last entry of the range is the newest marker not younger than `timeMs`; an empty range
  // gives no value, and the iteration ends without collecting.
  markers->MoveLast();
  if (!markers->IsValid()) {
    return std::nullopt;
  }
  return markers->GetValue().Unbox().Get(0).GetVersion();
}

void ServerGCScheduler::DeleteMarkers(uint64_t timeMs) {
  MetaStoreUpdates set;
  {
    // The inner scope releases the iterator before the commit deletes the records it was reading.
    std::unique_ptr<StageIterator> markers = accessor_->GetIterator(Unlimited(MarkersUpTo(timeMs)));
    for (markers->MoveFirst(); markers->IsValid(); markers->MoveNext()) {
      set.AddDelete(BoxedKey(markers->GetKey()));
    }
  }
  Commit(updater_, &set);
  ORVIK_LOG_DEBUG(LoggingSystem::Instance(), "Deleted " << set.GetCount() << " metadata GC markers.");
}

// Keeps the spacing across restarts. With the newest marker at 50000 and an interval of 10000, the
// delay is 7000 at time 53000; at 65000 the marker is overdue and the delay is 0, as it is when no
// marker exists.
int64_t ServerGCScheduler::DelayUntilNextMarker() {
  std::unique_ptr<StageReverseIterator> markers =
      accessor_->GetReverseIterator(Unlimited(BoxedRange::WholeIndex(BoxedIndex::GcRetention)));
  markers->MoveLast();
  if (!markers->IsValid()) {
    return 0;
  }
  const uint64_t newest = ConstBoxedKey(markers->GetKey()).Unbox().Get(0).GetUInt64();
  // The unsigned difference wraps when the marker is overdue; the cast to a signed type turns it
  // into the negative number tested below.
  const int64_t delay =
      static_cast<int64_t>(newest + static_cast<uint64_t>(markerInterval_) - times_->GetCurrentTimeMs());
  return delay > 0 ? delay : 0;
}

void ServerGCScheduler::Start() {
  if (markerInterval_ > 0) {
    Schedule(DelayUntilNextMarker());
  }
}

// Starts from the values in force, so a list naming only one setting keeps the other, and unknown
// names are ignored. Errors end here as a fatal log entry and do not reach the caller.
void ServerGCScheduler::Reconfigure(const Config::SettingList& settings) {
  try {
    int64_t markerInterval = markerInterval_;
    int64_t retentionPeriod = retentionPeriod_;
    bool matched = false;
    for (const Config::Setting& setting : settings) {
      if (setting.name == kRetentionPeriod) {
        retentionPeriod = static_cast<int64_t>(setting.GetUInt64());
        matched = true;
      } else if (setting.name == kMarkerInterval) {
        markerInterval = static_cast<int64_t>(setting.GetUInt64());
        matched = true;
      }
    }
    if (matched) {
      ApplySettings(markerInterval, retentionPeriod);
    }
    // Runs even when nothing matched, and after the settings are applied, so that the delay is
    // computed from the new interval.
    Start();
  } catch (...) {
    ORVIK_LOG_FATAL(LoggingSystem::Instance(),
                    "HubMetadataGC (re)initialization failure: " << CurrentExceptionToString(
                        "", ExceptionDetails::Level::Original));
  }
}

void ServerGCScheduler::ApplySettings(int64_t markerInterval, int64_t retentionPeriod) {
  // A retention of 0 is exempt, since it would otherwise force the interval to 0 and stop the
  // markers. An interval of 90000 with a retention of 60000 becomes 60000.
  if (markerInterval >= retentionPeriod && retentionPeriod > 0) {
    ORVIK_LOG_WARNING(LoggingSystem::Instance(),
                      "Error applying metadata GC settings: retentionPeriod should be greater than markerInterval."
                          << " Will set markerInterval to the same value as last configured retentionPeriod="
                          << retentionPeriod << "ms");
    markerInterval = retentionPeriod;
  }
  // Compares the adjusted interval, so repeating the same settings changes and reports nothing
  // here.
  if (markerInterval != markerInterval_ || retentionPeriod != retentionPeriod_) {
    markerInterval_ = markerInterval;
    retentionPeriod_ = retentionPeriod;
    ORVIK_LOG_INFO(LoggingSystem::Instance(), "New effective metadata GC settings have been applied: "
                                                  << "retentionPeriod=" << retentionPeriod << "ms, "
                                                  << "markerInterval=" << markerInterval << "ms");
  }
}
