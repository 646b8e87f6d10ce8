// Whether a failed object-store call is tried again, and after how long: the
// delay doubles from 25 ms up to 10 s for as long as the maximum retry time
// has not passed since the call's first failure. Which errors may be retried
// at all is the error-retry policy's answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/Logger.h"
#include "ObjectStore/Interface/ObjectStore.h"
#include "ObjectStore/ObjectStoreScheduler/OperationStats.h"

class TimeoutRetryStrategy {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr int32_t kInitialDelayMs = 25;
  static constexpr int32_t kMaxDelayMs = 10000;

  /// `maxRetryTimeMs` 0 refuses every retry.
  TimeoutRetryStrategy(uint64_t maxRetryTimeMs, std::shared_ptr<const ObjectStore::ErrorRetryPolicy> policy);
  virtual ~TimeoutRetryStrategy();
  TimeoutRetryStrategy(const TimeoutRetryStrategy&) = delete;
  TimeoutRetryStrategy& operator=(const TimeoutRetryStrategy&) = delete;

  void SetMaxRetryTime(uint64_t maxRetryTimeMs) { maxRetryTimeMs_ = maxRetryTimeMs; }
  uint64_t GetMaxRetryTime() const { return maxRetryTimeMs_; }
  /// A disabled strategy refuses every retry (the store is disconnected).
  void SetEnabled(bool enabled) { enabled_ = enabled; }
  bool IsEnabled() const { return enabled_; }

  /// Sets `firstFailure` when no retry has been made yet.
  bool ShouldRetry(const ObjectStoreException& exception, uint64_t operationNumber, Clock::time_point& firstFailure,
                   int32_t retriesMade) const;
  /// Milliseconds to wait before the next attempt, cut to the time left.
  int32_t GetRetryDelay(Clock::time_point firstFailure, int32_t retriesMade) const;

  /// Runs `attempt` until it returns, repeating it at once after a
  /// connection reset and after a delay while ShouldRetry allows; `onRetry`
  /// runs before each delay. Cancellations, declined failures and exceptions
  /// that are not object-store failures pass on unchanged. `stats` may be
  /// null. The delays park the current actor's call only.
  template <typename Attempt, typename OnRetry>
  std::invoke_result_t<Attempt&> AwaitExecute(const char* name, OperationStats* stats, Attempt&& attempt,
                                              OnRetry&& onRetry) const {
    const uint64_t operationNumber = NextOperationNumber(name);
    Clock::time_point firstFailure{};
    int32_t retriesMade = 0;
    for (;;) {
      try {
        ScheduledScope scope(stats);
        return attempt();
      } catch (const ObjectStoreConnectionResetException&) {
        // The stage's connections were reset under the call: not a retry.
        continue;
      } catch (const ObjectStoreOperationCancelledException&) {
        throw;
      } catch (const ObjectStoreException& failure) {
        if (!ShouldRetry(failure, operationNumber, firstFailure, retriesMade)) {
          throw;
        }
        LogRaised(name, operationNumber, failure);
      }
      // Outside the handler: nothing may park while an exception is handled.
      onRetry();
      const int32_t delay = GetRetryDelay(firstFailure, retriesMade);
      ORVIK_LOG_DEBUG(logger_, name << " opID " << operationNumber << " retrying after " << delay << "ms...");
      Wait(delay);
      ++retriesMade;
      if (stats != nullptr) {
        ++stats->failed;
      }
    }
  }

 protected:
  virtual Clock::time_point Now() const;
  /// Parks the current actor's call for `delayMs`.
  virtual void Wait(int32_t delayMs) const;

 private:
  class ScheduledScope {
   public:
    explicit ScheduledScope(OperationStats* stats) : stats_(stats) {
      if (stats_ != nullptr) {
        ++stats_->scheduled;
      }
    }
    ~ScheduledScope() {
      if (stats_ != nullptr) {
        --stats_->scheduled;
      }
    }
    ScheduledScope(const ScheduledScope&) = delete;
    ScheduledScope& operator=(const ScheduledScope&) = delete;

   private:
    OperationStats* stats_;
  };

  /// The process-wide count of calls of kind `name` that entered the loop,
  /// this one included.
  static uint64_t NextOperationNumber(const char* name);
  void LogRaised(const char* name, uint64_t operationNumber, const ObjectStoreException& failure) const;

  Logger logger_{"TimeoutRetryStrategy"};
  std::shared_ptr<const ObjectStore::ErrorRetryPolicy> policy_;
  uint64_t maxRetryTimeMs_;
  int32_t initialDelayMs_ = kInitialDelayMs;
  int32_t maxDelayMs_ = kMaxDelayMs;
  bool enabled_ = true;
};
