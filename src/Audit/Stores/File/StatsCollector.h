// Counts the records that reach the file store per operation type and
// reports the counts of each period to the telemetry client as the record
// "Audit": {"FileCreate":3,"FileRead":12} (non-zero counts, names ascending).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "Actors/Fwd.h"
#include "Audit/Utils/Json/AuditRecord.h"
#include "Common/Logging/Logger.h"
#include "Common/Time/TimerDispatcher.h"

/// Owner actor only (the auditor's, a resumable actor: the report is an
/// actor call sent from it and not awaited).
class StatsCollector {
 public:
  /// The period in microseconds.
  StatsCollector(const std::string& loggerName, ActorRef telemetryClient, uint64_t period);

  /// Registers the reporting timer: every period a report, then the counts
  /// start again from 0.
  void Init(TimerDispatcher* timerDispatcher);
  void Count(AuditOperation::Type type);
  /// Sends the counts when any is not 0; nothing otherwise. Throws
  /// InternalErrorException outside a resumable actor.
  void Send();
  /// A last report, then the timer goes.
  void Stop();

 private:
  Logger logger_;
  ActorRef telemetryClient_;
  // Owner actor only.
  TimerDispatcher* timerDispatcher_ = nullptr;
  TimerDispatcher::Handle timer_ = -1;
  uint64_t period_;
  std::unordered_map<AuditOperation::Type, uint64_t> counts_;
};
