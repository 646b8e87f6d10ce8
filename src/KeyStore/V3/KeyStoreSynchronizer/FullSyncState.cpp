/*
 * Decides when the full walk of the hub's key store starts, restarts and ends. GC times enter
 * through UpdateHubGcTime, directly for incremental replies and by way of
 * ShouldIgnoreFullSyncBatch for full-sync ones, and a (re)start raises progressReset_. Until the
 * next PrepareFullSyncFetch takes that flag down, full-sync replies are dropped and cannot move
 * the window. OnFullSyncProgress ends the run on a nil version. Both start and finish store the
 * limit as their last step, after the fields are set.
 */
#include "KeyStore/V3/KeyStoreSynchronizer/FullSyncState.h"

#include <utility>

namespace V3 {

namespace {

VersionVector WithoutNode(const VersionVector& vector, NodeId node) {
  VersionVector result;
  for (const Version& entry : vector.Entries()) {
    if (entry.GetNodeId() != node) {
      result.Add(entry);
    }
  }
  return result;
}

VersionVector ZeroCounters(const VersionVector& vector) {
  VersionVector result;
  for (const Version& entry : vector.Entries()) {
    result.Add(Version(entry.GetNodeId(), 0));
  }
  return result;
}

}  // namespace

FullSyncState::FullSyncState(NodeId nodeId, StoreLimit storeLimit, LoadLimit loadLimit)
    : logger_("FullSyncState"),
      nodeId_(nodeId),
      storeLimit_(std::move(storeLimit)),
      loadLimit_(std::move(loadLimit)) {}

VersionVector FullSyncState::ComputeFullSyncLimit(const VersionVector& localSyncTime,
                                                  const VersionVector& hubCurrentTime) const {
  if (!localSyncTime.HasNode(nodeId_)) {
    return localSyncTime;
  }
  // With own node 7 and local time {1:40, 7:12}, a hub holding 7:9 gives the limit {1:40, 7:9}. A
  // hub holding nothing of node 7 gives {1:40}, since the walk cannot cover updates the hub has
  // never had.
  const uint64_t held = hubCurrentTime.GetCounterOf(nodeId_);
  if (held == 0) {
    return WithoutNode(localSyncTime, nodeId_);
  }
  VersionVector limit = localSyncTime;
  limit.Update(nodeId_, held);
  return limit;
}

bool FullSyncState::ShouldStartFullSync(bool gcTimeChanged, const VersionVector& localSyncTime,
                                        const VersionVector& newGcTime) const {
  ORVIK_LOG_TRACE(logger_, "active == " << (active_ ? 1 : 0) << ", gcTimeChanged == " << (gcTimeChanged ? 1 : 0)
                                        << ", syncTime == " << localSyncTime << ", newGcTime ==" << newGcTime
                                        << " (nodeId: " << nodeId_ << ").");
  // The hub reports its GC time with every reply; without this check a repeated time would restart
  // a running walk each time.
  if (!gcTimeChanged) {
    return false;
  }
  if (active_) {
    return true;
  }
  return !newGcTime.IsCoveredBy(localSyncTime);
}

void FullSyncState::UpdateHubGcTime(const VersionVector& localSyncTime, const VersionVector& newGcTime,
                                    const VersionVector& hubCurrentTime) {
  // Compared before the overwrite below. The new time must be in hubGcTime_ before a start,
  // because ResetWindow copies it into the window.
  const bool changed = !(newGcTime == hubGcTime_);
  hubGcTime_ = newGcTime;
  if (changed) {
    ORVIK_LOG_DEBUG(logger_, "Updated hub GC time: " << hubGcTime_ << " (nodeId: " << nodeId_ << ").");
  }
  if (ShouldStartFullSync(changed, localSyncTime, newGcTime)) {
    progressReset_ = TryStartFullSync(localSyncTime, hubCurrentTime);
  }
}

bool FullSyncState::TryStartFullSync(const VersionVector& localSyncTime, const VersionVector& hubCurrentTime) {
  ORVIK_LOG_DEBUG(logger_, "Trying to initialize full sync mode: localSyncTime == "
                               << localSyncTime << ", hubCurrentTime == " << hubCurrentTime
                               << " (nodeId: " << nodeId_ << ").");
  const VersionVector candidate = ComputeFullSyncLimit(localSyncTime, hubCurrentTime);
  // An empty candidate leaves nothing to walk, for instance when the local time is {7:12} and the
  // hub holds nothing of own node 7. StartFullSync also relies on this check, as it takes the
  // first entry of the limit.
  if (!(candidate == VersionVector())) {
    StartFullSync(candidate, true);
    return true;
  }
  ORVIK_LOG_DEBUG(logger_, "Full sync mode is not required (own nodeId : " << nodeId_ << ").");
  return false;
}

void FullSyncState::StartFullSync(const VersionVector& limit, bool store) {
  const bool wasActive = active_;
  active_ = true;
  limit_ = limit;
  // Needs a non-empty limit; both callers check that. The walk begins at counter 0 of the limit's
  // first node.
  progress_ = Version(limit_.Entries().front().GetNodeId(), 0);
  if (wasActive) {
    ORVIK_LOG_INFO(logger_,
                   "Full sync mode restarted with new limit: " << limit_ << ". Current statistics: " << stats_);
  } else {
    ORVIK_LOG_INFO(logger_, "Full sync mode started with limit: " << limit_ << " (nodeId: " << nodeId_ << ").");
  }
  stats_ = FullSyncStats();
  // Also for a run restored at start: its first fetch asks for the whole
  // limit, never for a window left empty.
  ResetWindow();
  if (store) {
    storeLimit_(limit_);
  }
}

void FullSyncState::ResetWindow() {
  // A limit of {1:40, 7:9} gives a window from {1:0, 7:0} to {1:40, 7:9}.
  windowStart_ = ZeroCounters(limit_);
  windowEnd_ = limit_;
  windowGcTime_ = hubGcTime_;
}

void FullSyncState::RestoreFullSync() {
  const VersionVector stored = loadLimit_();
  // FinishFullSync stores an empty limit, so an empty one here means that no run was left
  // unfinished.
  if (!(stored == VersionVector())) {
    StartFullSync(stored, false);
  }
}

void FullSyncState::PrepareFullSyncFetch(VersionVector& start, VersionVector& end, VersionVector& gcTime) {
  if (progressReset_) {
    progressReset_ = false;
    ResetWindow();
    ORVIK_LOG_DEBUG(
        logger_, "next start/end set to: " << windowStart_ << "/" << windowEnd_ << " (nodeId: " << nodeId_ << ").");
  }
  start = windowStart_;
  end = windowEnd_;
  gcTime = windowGcTime_;
}

void FullSyncState::OnFullSyncReplyHandled(const VersionVector& start, const VersionVector& end,
                                           const VersionVector& gcTime) {
  if (!active_ || progressReset_) {
    return;
  }
  windowStart_ = start;
  windowEnd_ = end;
  windowGcTime_ = gcTime;
}

bool FullSyncState::ShouldIgnoreFullSyncBatch(const VersionVector& localSyncTime, const VersionVector& sentGcTime,
                                              const VersionVector& replyGcTime,
                                              const VersionVector& hubCurrentTime) {
  // Taken in first, since the reply's own GC time may be what restarts the mode and makes this
  // batch stale.
  UpdateHubGcTime(localSyncTime, replyGcTime, hubCurrentTime);
  if (progressReset_) {
    return true;
  }
  return !(replyGcTime == sentGcTime);
}

void FullSyncState::OnFullSyncProgress(const Version& progress, const FullSyncStats& batch) {
  // Added before the nil check, so that the closing log line of a run includes its last batch.
  stats_.matchingKeys += batch.matchingKeys;
  stats_.deletedKeys += batch.deletedKeys;
  stats_.locallyUpdatedKeys += batch.locallyUpdatedKeys;
  if (progress.IsNil()) {
    FinishFullSync();
    return;
  }
  progress_ = progress;
  ORVIK_LOG_DEBUG(logger_, "Full sync mode progress: " << progress << " (nodeId: " << nodeId_ << ").");
}

void FullSyncState::FinishFullSync() {
  ORVIK_LOG_INFO(logger_, "Full sync finished (nodeId: " << nodeId_ << "). Statistics: " << stats_);
  active_ = false;
  progress_ = Version();
  limit_ = VersionVector();
  stats_ = FullSyncStats();
  // Runs after limit_ is cleared, which leaves the window empty as well.
  ResetWindow();
  storeLimit_(limit_);
}

}  // namespace V3
