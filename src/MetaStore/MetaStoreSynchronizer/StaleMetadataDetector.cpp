#include "MetaStore/MetaStoreSynchronizer/StaleMetadataDetector.h"

#include "Common/Logging/Logger.h"
#include "MetaStore/Interface/MetaStoreCacheInternal.h"

void StaleMetadataDetector::Start(const Version& hubTime) noexcept {
  knownRemoteTime_ = hubTime;
  started_ = true;
}

bool StaleMetadataDetector::IsStale(const Version& time) const noexcept {
  return knownRemoteTime_ < time && lastRemoteStartTime_ < time;
}

bool StaleMetadataDetector::Check(const Version& remoteStartTime, const Version& knownRemoteTime) {
  if (!started_) {
    return false;
  }
  const bool stale = IsStale(remoteStartTime);
  if (stale) {
    ORVIK_LOG_INFO(*logger_, "Detected stale metadata. Known remote time is "
                                 << knownRemoteTime << ", but remote start time is " << remoteStartTime);
    NotifyStale();
  }
  if (!(knownRemoteTime < knownRemoteTime_)) {
    knownRemoteTime_ = knownRemoteTime;
  }
  if (!(remoteStartTime < lastRemoteStartTime_)) {
    lastRemoteStartTime_ = remoteStartTime;
  }
  return stale;
}

void StaleMetadataDetector::NotifyStale() {
  if (target_ != nullptr) {
    target_->MarkAllStale();
  }
}
