// Recently used cache ranges, kept in memory and handed to the registry in
// batches, so that a read does not cost a commit of a new cache time.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <vector>

#include "MetaStore/Common/BoxedRange.h"
#include "MetaStore/Common/ConstBoxedKey.h"

class CacheRegistry;
class ExponentialBackOff;
class Logger;
class RangeBoundingHierarchy;

/// What the reads record and the evictor asks.
class AccessTimeCache {
 public:
  virtual ~AccessTimeCache() = default;
  /// Records an access to the range (a single key or a range).
  virtual void Touch(const BoxedRange& range) = 0;
  /// Whether a record covers the range or lies inside it.
  virtual bool Contains(const BoxedRange& range) const = 0;
  /// Removes and returns the most recent records, up to the batch share of
  /// the capacity, most recent first.
  virtual std::vector<BoxedRange> TakeRecent() = 0;
  /// The same with a share of 100 %: up to the capacity.
  virtual std::vector<BoxedRange> TakeAll() = 0;
  virtual void Clear() = 0;
};

/// The records in a list, most recently touched first, and an index by
/// begin key (at most one record per begin key). A record whose range is
/// one key is a single-key record; touching a key that a record already
/// covers only moves that record to the front, and touching a range absorbs
/// the single-key records inside it (also one at its begin), so one busy
/// directory costs one record. Touching a range whose begin another range
/// record has only moves that record; its end stays.
/// Beyond the capacity the least recently touched record is dropped without
/// notice: its range just gets no new cache time from it.
///
/// Taking resolves single-key records through the registry: a key inside a
/// registered range is handed out as that range, since only registered
/// ranges have cache times. Each range is handed out at most once per take.
///
/// Touch, Contains and the index lookups are logarithmic in the records.
///
/// Threading: the metadata store's actor only; no locks. Errors of the
/// registry propagate from the take that asked it; the records taken before
/// are then lost.
class LruAccessTimeCache final : public AccessTimeCache {
 public:
  /// `registry` may be null (single keys are then taken as they are) and is
  /// not owned. A capacity of 0 keeps nothing.
  LruAccessTimeCache(uint64_t capacity, uint8_t batchPercentage, RangeBoundingHierarchy* registry);

  void Touch(const BoxedRange& range) override;
  bool Contains(const BoxedRange& range) const override;
  /// n = capacity × percentage / 100 when that product exceeds 199, else 1.
  std::vector<BoxedRange> TakeRecent() override;
  std::vector<BoxedRange> TakeAll() override;
  void Clear() override;

  uint64_t GetCount() const noexcept { return index_.size(); }

 private:
  using Records = std::list<BoxedRange>;
  using Index = std::map<BoxedKey, Records::iterator, std::less<>>;

  void TouchKey(const BoxedRange& range);
  void TouchRange(const BoxedRange& range);
  void Insert(const BoxedRange& range);
  void MoveToFront(Records::iterator record);
  // Unlinks the record and its index entry; the record that followed it.
  Records::iterator Remove(Records::iterator record);
  std::vector<BoxedRange> Take(uint32_t percentage);

  RangeBoundingHierarchy* registry_;
  uint8_t batchPercentage_;
  uint64_t capacity_;
  Records records_;
  Index index_;
};

/// How the stage has its next flush delivered: a call to itself on its own
/// actor, after a delay.
class AccessTimeFlushControl {
 public:
  virtual ~AccessTimeFlushControl() = default;
  virtual void ScheduleAccessTimeFlush(uint64_t delayMs) = 0;
};

/// The cache stage's access-time cache: 2500 records, 10 % per flush.
inline constexpr uint64_t kAccessTimeCacheCapacity = 2500;
inline constexpr uint8_t kAccessTimeBatchPercentage = 10;
/// Between two flushes; one flush writes at most 250 ranges, so about
/// 1000 ranges a second get new cache times.
inline constexpr uint64_t kAccessTimeFlushIntervalMs = 250;
/// Between two flushes while the debug condition "AccessTimeCacheFlushAll"
/// holds; each then takes every record.
inline constexpr uint64_t kAccessTimeFlushAllIntervalMs = 1;

/// After a flush that failed, the next comes after a delay that grows
/// (randomised, about doubling) from kAccessTimeFlushRetryMs up to
/// kAccessTimeFlushMaxRetryMs with every failure in a row.
inline constexpr int64_t kAccessTimeFlushRetryMs = 500;
inline constexpr int64_t kAccessTimeFlushMaxRetryMs = 60000;

/// The self-rescheduling chain of flushes, for the life of the stage. Each
/// flush takes the recent records (all of them under the debug condition),
/// gives the floating ranges among them new cache times through the
/// registry, then schedules the next. A registry error (a store that
/// refuses the commit) does not end the chain, or eviction would ignore use
/// from then on: it is logged at warning level, the ranges taken go back
/// into the cache (as the most recent again) and the next flush comes after
/// the growing delay; the first flush that succeeds goes back to the usual
/// interval.
///
/// Threading: the metadata store's actor only; no locks. Nothing given is
/// owned; all must outlive the chain.
class AccessTimeFlush {
 public:
  AccessTimeFlush(AccessTimeCache& cache, CacheRegistry& registry, AccessTimeFlushControl& control,
                  const Logger& logger);
  ~AccessTimeFlush();

  void Flush();

  /// Failed flushes in a row, 0 after one that succeeded.
  uint32_t GetFailuresInARow() const noexcept { return failuresInARow_; }

 private:
  AccessTimeCache& cache_;
  CacheRegistry& registry_;
  AccessTimeFlushControl& control_;
  const Logger& logger_;
  uint32_t failuresInARow_ = 0;
  // The delays of the failures in a row; none while flushes succeed.
  std::unique_ptr<ExponentialBackOff> retry_;
};
