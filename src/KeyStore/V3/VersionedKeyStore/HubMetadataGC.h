// The hub's metadata collector. It collects deletion records once they are
// older than a retention period, measured in time rather than by version:
// every marker interval it saves a marker (the wall-clock time with the
// store's sync time then); once a marker is older than the retention period,
// every deletion record its vector covers is removed, its vector becomes the
// store's GC version vector (which tells clients how far the hub has
// collected), and it and all older markers are deleted.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "Common/Time/TimeSource.h"
#include "KeyStore/V3/VersionedKeyStore/MetadataGC.h"

namespace V3 {

class VersionedKeyStore;

class HubMetadataGC : public MetadataGC {
 public:
  static constexpr uint64_t kDefaultRetentionPeriodMs = 432000000;
  static constexpr uint64_t kDefaultMarkerIntervalMs = 21600000;

  /// The owner must outlive the collector. `settings` may be null; the
  /// system clock of `time` stamps the markers (null: the machine's). A
  /// marker interval of 0 throws InvalidArgumentException "markerInterval
  /// should be greater than 0".
  HubMetadataGC(VersionedKeyStore* owner, Settings* settings, TimeSourcePtr time);
  ~HubMetadataGC() override;

  /// Schedules the first iteration; failures are logged.
  void Start() override;
  void OnFetchUpdates(const VersionVector&, const VersionVector&) override {}
  /// The hub keeps incoming deletion records.
  bool DropIncomingDeletionRecord(const ConstTuple&) override { return false; }
  bool GetGCVersionVector(VersionVector* gcTime) override;
  /// Only the most recently scheduled iteration runs: it schedules the next
  /// one first, saves a marker and collects with the newest marker older
  /// than the retention period.
  void PerformGCIteration(uint64_t iteration) override;
  /// Both "metadataGC.retentionPeriod" and "metadataGC.markerInterval" or
  /// neither; InvalidArgumentException otherwise, when the interval is 0,
  /// or when a non-zero retention period is not greater than the interval.
  void UpdateSettings(Settings* settings) override;

  uint64_t GetRetentionPeriod() const { return retentionPeriod_; }
  uint64_t GetMarkerInterval() const { return markerInterval_; }

 private:
  std::optional<uint64_t> FindMarker(uint64_t upTo) const;
  void ScheduleNext();
  void SaveMarker();
  void PerformGC(uint64_t markerTime);
  void DeleteMarkers(uint64_t upTo);

  VersionedKeyStore* owner_;
  ConsistentKeyStoreBase* store_;
  uint64_t retentionPeriod_ = kDefaultRetentionPeriodMs;
  uint64_t markerInterval_ = kDefaultMarkerIntervalMs;
  uint64_t iteration_ = 0;
  TimeSourcePtr time_;
};

}  // namespace V3
