/*
 * Limits how often the user's last activity is written to the store. Touch compares the clock with
 * the time of its last successful write, held in memory, and commits a one-record batch when the
 * threshold has passed. A new recorder therefore writes on its first call, whatever the store
 * already holds.
 */
#include "FileSystem/Client/UserActivityRecorder.h"

#include <atomic>
#include <chrono>
#include <utility>

#include "Common/Logging/LoggingSystem.h"
#include "Common/Tuple/Tuple.h"
#include "DevSupport/DebugPointManager.h"
#include "KeyStore/Common/AwaitingTupleKeyStore.h"
#include "Metadata/KvHelpers/LastActivityKvHelper.h"

namespace {

constexpr int64_t kNanosecondsPerSecond = 1'000'000'000;
constexpr int64_t kNanosecondsPerMillisecond = 1'000'000;

// Shared by all recorders of the process; once Touch has lowered it, nothing here raises it again.
std::atomic<int64_t>& ThresholdSeconds() {
  static std::atomic<int64_t> threshold{UserActivityRecorder::kDefaultThresholdSeconds};
  return threshold;
}

}  // namespace

UserActivityRecorder::UserActivityRecorder(ActorRef store, std::string keyText1, std::string keyText2,
                                           uint32_t keyNumber, TimeSourcePtr time)
    : store_(std::move(store)),
      keyText1_(std::move(keyText1)),
      keyText2_(std::move(keyText2)),
      keyNumber_(keyNumber),
      time_(OrRealTime(std::move(time))) {}

void UserActivityRecorder::Touch() {
  if (ORVIK_DEBUG_CONDITION("UserActivity.ReduceThreshold")) {
    ThresholdSeconds().store(kReducedThresholdSeconds, std::memory_order_relaxed);
  }
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(time_->SystemNow().time_since_epoch()).count();
  // The first call writes whatever the clock says, even one that reads less
  // than a threshold after the epoch.
  if (lastUpdate_ != 0 &&
      now - lastUpdate_ < ThresholdSeconds().load(std::memory_order_relaxed) * kNanosecondsPerSecond) {
    // With the default of 1800 seconds, a write at second 1000 suppresses calls up to second 2799;
    // the one at 2800 writes again.
    return;
  }
  const uint64_t milliseconds = static_cast<uint64_t>(now / kNanosecondsPerMillisecond);
  SmartAwaitTupleKeyStore store(store_, 0);
  std::shared_ptr<TupleWriteBatch> batch = store.CreateWriteBatch();
  batch->Put(MakeLastActivityKey(keyText1_, keyText2_, keyNumber_), MakeLastActivityValue(milliseconds));
  store.Commit(std::move(batch));
  // Set only after Commit has returned, so that a failed write does not start a new waiting
  // period.
  lastUpdate_ = now;
  ORVIK_LOG_TRACE(LoggingSystem::Instance(), "Last Activity updated at " << milliseconds);
}
