// Times every call that a throttler of the scheduler hands to the stage
// below, from the hand-over to the answer: each latency feeds the
// direction's latency alerts and its statistics row.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <utility>

#include "Actors/Throttler.h"
#include "Common/Utils/Gauges.h"
#include "ObjectStore/ObjectStoreScheduler/OperationStats.h"

/// Runs on the scheduler's thread only, like its throttler.
class OperationObserver : public ThrottlerOperationObserver {
 public:
  /// `stats` is a row of the scheduler, which outlives the observer's use.
  OperationObserver(std::shared_ptr<ThresholdLogger> latencyLogger, OperationStats* stats);
  ~OperationObserver() override;

  void OnStarted(Message* message) override;
  void OnFinished(FutureMessage* future) override;

  /// Counts one finished call of `elapsedUs` microseconds.
  void Record(uint64_t elapsedUs);

  /// Calls handed over and not finished.
  size_t Running() const { return running_.size(); }

 protected:
  /// Nanoseconds of the wall clock.
  virtual int64_t NowNs() const;

 private:
  std::shared_ptr<ThresholdLogger> latencyLogger_;
  OperationStats* stats_;
  // Oldest first; a finished call is found by its future.
  std::list<std::pair<const FutureMessage*, int64_t>> running_;
};
