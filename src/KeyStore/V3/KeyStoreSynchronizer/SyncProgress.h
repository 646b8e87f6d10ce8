// The synchroniser's progress estimate, 0 to 100. The sum of a version
// vector's counters measures how much history it covers; each stretch of
// work (a phase) maps the sums it starts and ends at onto a part of the
// scale. Incremental phases take four fifths of what is left of the scale
// each (0-80, 80-96, 96-100), counting other nodes' changes only; a full
// synchronisation gets one phase scaled by the share of the hub's history
// that its limit covers. Within a pass the percentage only rises.
//
// Threading: none; the synchroniser calls it in its actor turns. The hub's
// sync time for a full-sync phase comes from the function given at
// construction, which may suspend the calling actor call; its failure passes
// to the caller and the next full-sync report tries again.
#pragma once

#include <cstdint>
#include <functional>

#include "Common/Kelsum/VersionVector.h"

namespace V3 {

class SyncProgress {
 public:
  using HubSyncTime = std::function<VersionVector()>;

  SyncProgress(NodeId nodeId, HubSyncTime hubSyncTime);

  /// Back to 0 %.
  void ResetProgress();
  /// At the start of every incoming pass: the next report opens a phase.
  void BeginPass() { newPhase_ = true; }
  /// After every handled incremental reply (`start` as the fetch moved it).
  void OnIncrementalReply(bool fullSyncActive, const VersionVector& start, const VersionVector& end);
  /// After every handled full-sync reply, ignored or not.
  void OnFullSyncReply(const VersionVector& position, const VersionVector& limit);
  /// After each step of a pass.
  void OnPassStep(bool moreWork, bool fullSyncActive, bool fullSyncReply, const VersionVector& start,
                  const VersionVector& end);

  int32_t Percent() const { return percent_; }
  int32_t PhaseFrom() const { return phaseFrom_; }
  int32_t PhaseTo() const { return phaseTo_; }

 private:
  uint64_t OwnExcludedSum(const VersionVector& vector) const;
  void BeginPhase(const VersionVector& start, const VersionVector& end);
  void BeginFullSyncPhase(const VersionVector& start, const VersionVector& limit, const VersionVector& hubTime);
  void UpdatePercent(uint64_t current);
  void ReportEmptyPhase();
  void ClearPhase() { phaseFrom_ = phaseTo_ = 0; }

  NodeId nodeId_;
  int32_t phaseFrom_ = 0;
  int32_t phaseTo_ = 0;
  int32_t percent_ = 0;
  uint64_t startSum_ = 0;
  uint64_t endSum_ = 0;
  VersionVector fullSyncLimit_;
  HubSyncTime hubSyncTime_;
  bool newPhase_ = true;
};

}  // namespace V3
