// The hub's metadata GC schedule. Deletion records may be collected only once
// they are older than a retention period of wall-clock time. Every marker
// interval an iteration records a marker (wall-clock time -> the hub's sync
// time then) in the GcRetention index (45), runs the collector up to the
// sync time of the newest marker at least one retention period old, and
// deletes the markers up to that age.
#pragma once

#include <cstdint>
#include <optional>

#include "Common/BasicTypes/Version.h"
#include "ConfigManager/Settings/Fwd.h"
#include "MetaStore/Common/BoxedKeyValue.h"

class MetaStoreGCBase;
class MetaStoreUpdater;
class StageAccessor;
class SyncTimeProvider;

/// Each iteration is a MetaStoreGCControl::PerformGC call (the iteration
/// number as argument) that the metadata-store actor sends itself after a
/// delay; only the most recently scheduled number runs, an older one answers
/// false. Nothing is scheduled until the first Reconfigure; each Reconfigure
/// schedules the next iteration from the newest stored marker (at once
/// without one), so the rhythm survives restarts. Outside a resumable actor
/// nothing is scheduled.
///
/// Settings ("RetentionPeriod", "MarkerInterval", milliseconds, by bare
/// name) start at 0. With retention 0 iterations only save markers. A
/// marker interval not below a positive retention becomes the retention
/// (warned). While the marker interval is 0 (not configured)
/// nothing is scheduled: iterations without pause would only fill the index
/// with markers.
///
/// Errors: ActorStoppedException from an iteration ends the rhythm; any
/// other exception still schedules the next iteration, then propagates.
/// Failures of Reconfigure are logged at fatal level and swallowed. Logs go
/// to the root logger.
///
/// Threading: the hub's metadata-store actor only; no locks.
class ServerGCScheduler {
 public:
  /// None of the pointers is owned; all must outlive the scheduler.
  ServerGCScheduler(MetaStoreGCBase* gc, StageAccessor* accessor, MetaStoreUpdater* updater,
                    SyncTimeProvider* times);
  virtual ~ServerGCScheduler();

  /// The marker record of a wall-clock time: index 45, inner key the 8-byte
  /// time; value the sync time.
  static BoxedKey MakeMarkerKey(uint64_t timeMs);

  /// Runs the iteration when `iteration` is current and schedules the next.
  bool ExecuteAndSchedule(uint64_t iteration);
  void Reconfigure(const Config::SettingList& settings);

  int64_t GetMarkerInterval() const noexcept { return markerInterval_; }
  int64_t GetRetentionPeriod() const noexcept { return retentionPeriod_; }
  uint64_t GetIteration() const noexcept { return iteration_; }

  /// One marker, one collection up to the newest marker a retention period
  /// old, and the deletion of the markers up to that age.
  virtual void RunIteration();
  /// Sends the next iteration to the current actor after `delayMs`.
  virtual void Schedule(int64_t delayMs);

  /// The sync time of the newest marker at or before `timeMs`.
  std::optional<Version> FindMarker(uint64_t timeMs);
  /// Milliseconds until a marker interval after the newest marker; 0 when
  /// due or without markers.
  int64_t DelayUntilNextMarker();

 private:
  void SaveMarker(uint64_t timeMs);
  void DeleteMarkers(uint64_t timeMs);
  void Start();
  void ApplySettings(int64_t markerInterval, int64_t retentionPeriod);

  uint64_t iteration_ = 0;
  MetaStoreGCBase* gc_;
  StageAccessor* accessor_;
  MetaStoreUpdater* updater_;
  SyncTimeProvider* times_;
  int64_t markerInterval_ = 0;
  int64_t retentionPeriod_ = 0;
};
