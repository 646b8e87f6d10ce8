// The context of one stored-procedure run at the level of the stages: what
// the procedure adds to its answer, and the key, byte and time budgets that
// the answer is held to.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "Common/Logging/Logger.h"
#include "Common/Time/TimeSource.h"
#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/Tuple.h"
#include "MetaStore/Common/BoxedRange.h"
#include "MetaStore/Common/ConstBoxedKey.h"
#include "MetaStore/Common/Iterators/StageIterator.h"
#include "MetaStore/Common/StageRecords.h"
#include "MetaStore/MetaStore/StageProcInterfaces.h"

/// What AddFetchResult made of a data set.
struct AddResultOutcome {
  /// Whether the data set stopped before the end of its range.
  bool isTruncated = false;
  /// Truncated by the budgets before anything was taken: the fromKey given.
  /// Truncated after some entries: the key of the last entry taken, which is
  /// the end of the range the data set covers. Empty when not truncated.
  BoxedKey resumeKey;
};

/// What a stored procedure sees of the stages. Used on the store's actor
/// while the procedure runs, and only then.
class StageProcContext {
 public:
  virtual ~StageProcContext() = default;
  /// The answer's result tuple becomes a copy of `tuple`.
  virtual void SetResult(const Tuple& tuple) = 0;
  /// Adds the entries of `iterator` (read from its first entry on; the
  /// iterator stays the caller's) as a data set of `range` that starts at
  /// `fromKey`. Without `force`, adds nothing once a budget is spent. With
  /// `applyLimits`, takes only what the budgets still allow. Throws what
  /// the iterator throws, and then adds nothing.
  virtual AddResultOutcome AddFetchResult(const BoxedRange& range, BoxedKey&& fromKey, StageIterator& iterator,
                                          bool applyLimits, bool force) = 0;
  /// The answer's second tuple becomes a copy of `tuple`.
  virtual void SetSecondResult(const Tuple& tuple) = 0;
  /// Counts an entry that the procedure answers by other means against the
  /// budgets.
  virtual void AccountKeyValue(const ConstTuple& key, const ConstTuple& value) = 0;
  /// The bytes of the entries added by AddFetchResult so far.
  virtual uint64_t GetFetchResultBytes() = 0;
  /// Whether the run has used up its processing time. The procedure asks
  /// and decides; nothing stops it.
  virtual bool IsTimeLimitReached() = 0;
};

/// The one context implementation; the procedure stage makes one per run
/// and moves the answer out of it with TakeResult once the procedure
/// returns.
///
/// Budgets: the keys and bytes of everything added or accounted count
/// against (keyLimit, byteLimit); they are spent once either total meets its
/// limit, so a limit of 0 is spent from the start. An accounted entry costs
/// its key and value bytes plus the boxing overhead of one entry. Time runs
/// from construction, on the given steady clock, in whole milliseconds.
///
/// Threading: one run on the store's actor; no locks.
class StageProcHost final : public StageProcContext, public Logger {
 public:
  /// (keyLimit, byteLimit).
  using Limits = std::pair<uint64_t, uint64_t>;

  /// Logs under the stage's logger. The steady clock of `time` is read once
  /// here and at each IsTimeLimitReached; null means the machine's clocks.
  StageProcHost(const Logger& stageLogger, const Limits& limits, int64_t timeLimitMs, TimeSourcePtr time = nullptr);

  void SetResult(const Tuple& tuple) override;
  AddResultOutcome AddFetchResult(const BoxedRange& range, BoxedKey&& fromKey, StageIterator& iterator,
                                  bool applyLimits, bool force) override;
  void SetSecondResult(const Tuple& tuple) override;
  void AccountKeyValue(const ConstTuple& key, const ConstTuple& value) override;
  uint64_t GetFetchResultBytes() override { return resultBytes_; }
  bool IsTimeLimitReached() override;

  /// Moves the answer out; the data sets leave the host.
  StageProcResult TakeResult();

  /// The encoded size of an empty boxed entry with both versions and the
  /// state set: what an accounted entry costs besides its own bytes.
  uint64_t GetEntryOverhead() const noexcept { return entryOverhead_; }

 private:
  bool AreLimitsReached() const noexcept;

  // Set at construction, then read-only.
  uint64_t keyLimit_;
  uint64_t byteLimit_;
  int64_t timeLimitMs_;
  TimeSourcePtr time_;
  std::chrono::steady_clock::time_point startTime_;
  uint64_t entryOverhead_;

  // Only grow while the procedure runs.
  uint64_t resultBytes_ = 0;
  uint64_t resultKeys_ = 0;
  uint64_t accountedBytes_ = 0;
  uint64_t accountedKeys_ = 0;

  // The answer.
  Tuple value_;
  std::vector<FetchResult> fetchResults_;
  Tuple secondResult_;
  StoreTime storeTime_;
  uint64_t extraValue_ = 0;
};
