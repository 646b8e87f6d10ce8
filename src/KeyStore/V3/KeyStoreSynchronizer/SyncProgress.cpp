#include "KeyStore/V3/KeyStoreSynchronizer/SyncProgress.h"

#include <limits>
#include <utility>

#include "Common/Logging/Logger.h"
#include "Common/Logging/LoggingSystem.h"

namespace V3 {

namespace {

// The position within the limit: the position itself when the limit
// strictly covers it, else each of the limit's nodes at the lower counter.
VersionVector ClipToLimit(const VersionVector& position, const VersionVector& limit) {
  if (position.IsStrictlyCoveredBy(limit)) {
    return position;
  }
  VersionVector clipped;
  for (const Version& entry : limit.Entries()) {
    clipped.Add(Version(entry.GetNodeId(), std::min(position.GetCounterOf(entry.GetNodeId()), entry.GetCounter())));
  }
  return clipped;
}

}  // namespace

SyncProgress::SyncProgress(NodeId nodeId, HubSyncTime hubSyncTime)
    : nodeId_(nodeId), hubSyncTime_(std::move(hubSyncTime)) {}

uint64_t SyncProgress::OwnExcludedSum(const VersionVector& vector) const {
  return vector.SumCounters() - vector.GetCounterOf(nodeId_);
}

void SyncProgress::ResetProgress() {
  percent_ = 0;
  ClearPhase();
}

void SyncProgress::BeginPhase(const VersionVector& start, const VersionVector& end) {
  const int32_t step = static_cast<int32_t>((100 - phaseTo_) * 0.8);
  const int32_t next = phaseTo_ + step;
  if (percent_ > next) {
    phaseTo_ = 100;
    phaseFrom_ = percent_;
  } else {
    phaseFrom_ = phaseTo_;
    phaseTo_ = next == 99 ? 100 : next;
  }
  startSum_ = OwnExcludedSum(start);
  endSum_ = OwnExcludedSum(end);
}

void SyncProgress::BeginFullSyncPhase(const VersionVector& start, const VersionVector& limit,
                                      const VersionVector& hubTime) {
  fullSyncLimit_ = limit;
  phaseFrom_ = 0;
  const uint64_t hubSum = hubTime.SumCounters();
  // A hub without history gives no scale: the phase is then the whole scale.
  phaseTo_ =
      hubSum == 0
          ? 100
          : static_cast<int32_t>(static_cast<double>(limit.SumCounters()) / static_cast<double>(hubSum) * 100);
  startSum_ = start.SumCounters();
  endSum_ = limit.SumCounters();
}

void SyncProgress::UpdatePercent(uint64_t current) {
  const double done = static_cast<double>(current - startSum_);
  const double total = static_cast<double>(endSum_ - startSum_);
  const double value = done / total * (phaseTo_ - phaseFrom_) + phaseFrom_;
  if (value > static_cast<double>(std::numeric_limits<int32_t>::max()) ||
      value < static_cast<double>(std::numeric_limits<int32_t>::min())) {
    return;
  }
  const auto truncated = static_cast<int32_t>(value);
  if (truncated > percent_) {
    percent_ = truncated;
  }
}

void SyncProgress::ReportEmptyPhase() { percent_ = phaseTo_ == 0 ? 100 : phaseTo_; }

void SyncProgress::OnIncrementalReply(bool fullSyncActive, const VersionVector& start, const VersionVector& end) {
  if (fullSyncActive) {
    return;
  }
  if (newPhase_ && !(percent_ == 100 && phaseTo_ != 100)) {
    BeginPhase(start, end);
  }
  newPhase_ = false;
  if (startSum_ == endSum_) {
    ReportEmptyPhase();
  } else {
    UpdatePercent(OwnExcludedSum(start));
  }
  ORVIK_LOG_TRACE(LoggingSystem::Instance(), "Current sync status: " << percent_);
}

void SyncProgress::OnFullSyncReply(const VersionVector& position, const VersionVector& limit) {
  if (newPhase_) {
    const VersionVector hubTime = hubSyncTime_();
    BeginFullSyncPhase(VersionVector(), limit, hubTime);
  }
  newPhase_ = false;
  if (startSum_ == endSum_) {
    ReportEmptyPhase();
  } else {
    UpdatePercent(ClipToLimit(position, fullSyncLimit_).SumCounters());
  }
  ORVIK_LOG_TRACE(LoggingSystem::Instance(), "Current sync status: " << percent_);
}

void SyncProgress::OnPassStep(bool moreWork, bool fullSyncActive, bool fullSyncReply, const VersionVector& start,
                              const VersionVector& end) {
  if (!moreWork) {
    if (percent_ == 100) {
      ClearPhase();
    }
    return;
  }
  if (fullSyncActive) {
    return;
  }
  if (!fullSyncReply) {
    if (percent_ == 100) {
      ResetProgress();
      BeginPhase(start, end);
    }
    return;
  }
  ClearPhase();
  newPhase_ = true;
}

}  // namespace V3
