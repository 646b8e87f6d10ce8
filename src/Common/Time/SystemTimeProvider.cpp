#include "Common/Time/SystemTimeProvider.h"

#include "Common/Time/HubTimeInfo.h"

SystemTimeProvider::SystemTimeProvider(const std::string& name, const MonotonicClockFactory& clockFactory)
    : Logger(name), clock_(clockFactory(name)) {}

SystemTimeProvider::~SystemTimeProvider() = default;

void SystemTimeProvider::UpdateHubTime(int64_t now) {
  const int64_t candidate = hubOffset_ + (now - clock_->GetSyncPoint());
  if (lastHubTime_ > candidate) {
    ++lastHubTime_;
  } else {
    lastHubTime_ = candidate;
  }
}

int64_t SystemTimeProvider::GetHubTime() {
  UpdateHubTime(clock_->Now());
  return lastHubTime_;
}

void SystemTimeProvider::ApplyHubTimeSample(const HubTimeInfo& sample) {
  const int64_t now = clock_->Now();
  if (hubOffset_ != 0) {
    // Carry what was given out so far up to now under the old offset, so the
    // new offset cannot pull the next value below it.
    UpdateHubTime(now);
  }
  SyncHubTime(sample, now);
}

void SystemTimeProvider::SyncHubTime(const HubTimeInfo& sample, int64_t now) {
  hubOffset_ = sample.hubTime + sample.roundTripTime / 2;
  clock_->SetSyncPoint(now);
  ORVIK_LOG_DEBUG(*this, "SyncHubTime: HubTime=[" << hubOffset_ << "], MonotonicNow=[" << now << "]");
}
