/*
 * Gathers counts per operation type and sends them as one JSON text, on each run of the timer and
 * once more from Stop. Count raises a number in counts_, Send reads the numbers without changing
 * them, and the timer's callback sets them to 0 afterwards. Send needs a current resumable actor
 * as soon as there is something to report; with all counts at 0 it returns before that check.
 */
#include "Audit/Stores/File/StatsCollector.h"

#include <sstream>
#include <utility>

#include <Poco/JSON/Object.h>

#include "Actors/ActorCall.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Telemetry/V6/TelemetryClientBase.h"

StatsCollector::StatsCollector(const std::string& loggerName, ActorRef telemetryClient, uint64_t period)
    : logger_(loggerName), telemetryClient_(std::move(telemetryClient)), period_(period) {}

void StatsCollector::Init(TimerDispatcher* timerDispatcher) {
  timerDispatcher_ = timerDispatcher;
  timer_ = timerDispatcher_->RegisterTimer(
      [this] {
        Send();
        // Reached only when Send has returned: if it throws, the counts stay for the next run. The
        // entries remain in the map, and Send passes over the zeros.
        for (auto& [type, count] : counts_) {
          count = 0;
        }
      },
      static_cast<int64_t>(period_) / 1000);
}

void StatsCollector::Count(AuditOperation::Type type) { ++counts_[type]; }

void StatsCollector::Send() {
  // Poco's object keeps its members sorted by key.
  Poco::JSON::Object object;
  for (const auto& [type, count] : counts_) {
    if (count != 0) {
      object.set(AuditOperationTypeToString(type), static_cast<Poco::UInt64>(count));
    }
  }
  if (object.size() == 0) {
    return;
  }
  std::ostringstream text;
  object.stringify(text, 0);
  V6::TelemetryRecords records;
  records.Add("Audit", text.str());
  ResumableActor* current = ResumableActorHostBase::currentActor;
  if (current == nullptr) {
    ORVIK_THROW(InternalErrorException("Async/Await call outside the context of a resumable actor."));
  }
  static_cast<void>(MakeQueryCall(*current, 0, telemetryClient_, &V6::TelemetryClientBase::SendRecords, records));
  ORVIK_LOG_DEBUG(logger_, "Send telemetry records");
}

void StatsCollector::Stop() {
  Send();
  if (timerDispatcher_ != nullptr) {
    timerDispatcher_->RemoveTimer(timer_);
    timer_ = -1;
  }
}
