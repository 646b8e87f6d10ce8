// Collects audit records in memory and hands them to the log writer in large
// blocks: a full half, or whatever arrived within the flush period. Two
// halves alternate, so that records keep arriving into one while the other is
// written out (the writer awaits the file system). Each half keeps its text
// in month chunks, so that a block never spans two months (each month's
// records go to that month's log file).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Actors/OperationTracker.h"
#include "Audit/Stores/AuditQuery.h"
#include "Audit/Utils/Json/AuditRecord.h"
#include "Common/Logging/Logger.h"
#include "Common/Time/TimerDispatcher.h"

/// Owner actor only (the auditor's); nothing is locked. A write-out that
/// fails keeps the chunks not yet written and retries them, oldest first, at
/// the next write-out; only when that retry fails again while the receiving
/// half is full is the failed half dropped (logged with its record count), so
/// memory stays bounded by about two halves.
class AuditRecordBuffer {
 public:
  struct Params {
    /// 1: records are buffered; any other value: no buffer.
    int32_t mode = 1;
    /// Bytes of record text per half.
    uint64_t capacity = 2000000;
    uint64_t flushPeriod = 5000;  // milliseconds
  };

  /// Writes one month's block: the time of its first record and its lines.
  using WriteCallback = std::function<void(uint64_t firstTime, std::string_view lines)>;

  struct InitParams {
    WriteCallback write;
    /// Not owned; outlives the buffer.
    TimerDispatcher* timerDispatcher = nullptr;
  };

  /// The time of an empty buffer: all bits set.
  static constexpr uint64_t kNoTime = ~uint64_t{0};

  explicit AuditRecordBuffer(const Params& params);
  AuditRecordBuffer(const AuditRecordBuffer&) = delete;
  AuditRecordBuffer& operator=(const AuditRecordBuffer&) = delete;
  ~AuditRecordBuffer();

  /// Reserves the chunks' text and registers the flush timer.
  void Init(const InitParams& params);

  /// Serialises the record into the receiving half; writes the half out when
  /// it is full, and at once after Stop. A failure of the write callback
  /// passes through (the records stay for the retry).
  void Put(std::unique_ptr<AuditRecord>&& record);

  /// Ends the timer, waits for a running write-out (inside the owner actor)
  /// and writes out everything held. A second Stop does nothing.
  void Stop();

  /// The time of the oldest record held and not yet written; kNoTime when
  /// none.
  uint64_t GetOldestTime() const;
  /// Whether the time is at or after the oldest time.
  bool IsBuffered(uint64_t time) const;

  /// Copies of the records held in the range, older half first, at most the
  /// limiter's count.
  AuditRecords Get(const AuditQuery& query, const AuditQueryLimiter& limiter);

  bool IsFlushing() const { return flushing_; }

 private:
  struct MonthChunk {
    std::string text;
    uint64_t firstTime = kNoTime;
    std::vector<std::unique_ptr<AuditRecord>> records;
  };

  struct Segment {
    std::vector<MonthChunk> chunks;
    /// The chunk that takes the next record.
    size_t current = 0;
    /// The chunks before this one are written (a write-out that failed).
    size_t written = 0;

    bool Empty() const;
    uint64_t TextSize() const;
    uint64_t RecordCount() const;
    const MonthChunk* Oldest() const;
    /// Keeps the reserved text storage.
    void Clear();
  };

  bool IsFull(const Segment& segment) const;
  /// The body of the flush timer and of a full half.
  void SwapAndWriteOut();
  /// Writes the unwritten chunks of the half and clears it; on failure the
  /// chunk that failed and those after it stay.
  void WriteOut(Segment& segment);

  Logger logger_;
  // Set at construction, then read-only.
  Params params_;
  // Owner actor only.
  WriteCallback write_;
  TimerDispatcher* timerDispatcher_ = nullptr;
  TimerDispatcher::Handle timer_ = -1;
  bool flushing_ = false;
  bool stopped_ = false;
  OperationTracker operations_;
  Segment halves_[2];
  size_t active_ = 0;
  size_t other_ = 1;
};
