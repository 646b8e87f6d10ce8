// The last store of the audit chain: records become lines of this node's log
// files under the audit directory, written and read back through the
// kelsum's file-system actor, with a record buffer in between that writes
// them in large blocks, and per-type counts for telemetry.
#pragma once

#include <cstdint>
#include <memory>

#include "Actors/Fwd.h"
#include "Audit/Stores/AuditorStore.h"
#include "Audit/Stores/File/AuditRecordBuffer.h"
#include "Audit/Stores/File/LogFileNames.h"
#include "Common/Logging/Logger.h"

class OperationTracker;
class StatsCollector;
class StoreGetter;
class StorePutter;

/// Owner actor only (the auditor's, a resumable actor): construction, every
/// call and the timers run there and await the file-system actor.
class AuditorFileStore : public AuditorStore, public Logger {
 public:
  struct Params {
    ActorRef fileSystem;
    ActorRef telemetryClient;
    /// Microseconds a log file stays open at most.
    uint64_t rotationTime = 900000000;
    /// Microseconds between telemetry reports.
    uint64_t statsPeriod = 900000000;
    LogDirParams logDir;
    /// Bytes per read of a log file.
    uint32_t getterParam = 0;
    AuditRecordBuffer::Params bufferParams;
  };

  /// Closes a log file an earlier run of this node left open, then builds
  /// the helpers; the file system's failures of the clean-up pass through.
  explicit AuditorFileStore(const Params& params);
  ~AuditorFileStore() override;

  void Init(const InitParams& params) override;
  /// Writes out the buffer (records arriving meanwhile are written too),
  /// sends the last counts, waits for the calls under way and closes the
  /// log file. A second call does nothing.
  void Stop() override;
  /// Counts the record and writes it (through the buffer when there is one);
  /// not passed on. Throws InvalidStateException once Stop has waited for
  /// the calls under way: a refused record is reported, never lost silently.
  void Put(std::unique_ptr<AuditRecord> record) override;
  /// From the log files and the buffer; not passed on.
  AuditRecords Get(const AuditQuery& query, const AuditQueryLimiter& limiter) override;

  /// Lines skipped as damaged by the queries so far.
  uint64_t DamagedLineCount() const;

 private:
  // Owner actor only; released buffer first, then writer, reader, statistics.
  std::unique_ptr<StorePutter> putter_;
  std::unique_ptr<StoreGetter> getter_;
  std::unique_ptr<AuditRecordBuffer> buffer_;
  std::unique_ptr<StatsCollector> stats_;
  std::unique_ptr<OperationTracker> operations_;
  bool stopped_ = false;
};
