#include "MetaStore/MetaStoreSynchronizer/SyncProgressTracker.h"

#include <cmath>

#include "Common/Logging/Logger.h"

void SyncProgressTracker::Start(const Version& floor, const Version& target, const Version& current) {
  floor_ = floor;
  target_ = target;
  current_ = current;
  Rebase();
  Update();
}

void SyncProgressTracker::SetTarget(const Version& floor, const Version& target) {
  floor_ = floor;
  if (percentage_ == 100) {
    Rebase();
  }
  target_ = target;
  Update();
}

void SyncProgressTracker::SetCurrent(const Version& current) {
  current_ = current;
  Update();
}

void SyncProgressTracker::Complete() {
  current_ = target_;
  Update();
}

void SyncProgressTracker::Rebase() noexcept {
  base_ = current_.GetCounter() < floor_.GetCounter() ? current_ : floor_;
}

void SyncProgressTracker::Update() {
  if (base_.GetCounter() < target_.GetCounter()) {
    const uint64_t total = target_.GetCounter() - base_.GetCounter();
    // Below the base the difference wraps to a huge number and is capped.
    const uint64_t done = current_.GetCounter() - base_.GetCounter();
    const float share = std::ceil(static_cast<float>(done) * 100.0f / static_cast<float>(total));
    percentage_ = share >= 100.0f ? 100 : static_cast<uint32_t>(share);
  } else {
    percentage_ = 100;
  }
  ORVIK_LOG_TRACE(*logger_, "Current sync status: " << percentage_);
  if (percentage_ == 100) {
    Rebase();
  }
}
