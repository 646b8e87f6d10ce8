/*
 * Answers the start of the UTC day from the system clock, or, once instrumented, from a stored day
 * that moves only by InstrumentedIncrement.
 */
#include "Common/Time/TodayProvider/TodayProvider.h"

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Time/Utils/TimeUtils.h"

namespace {

int64_t CurrentDayStart() { return FloorToDayStart(static_cast<int64_t>(GetSystemTimeSeconds())); }

}  // namespace

TodayProvider::TodayProvider() : day_(CurrentDayStart()) {}

int64_t TodayProvider::GetToday() const {
  return mode_ == TodayProviderMode::Instrumented ? day_ : CurrentDayStart();
}

// The stored day dates from construction: switching after midnight makes GetToday go back to that
// earlier day.
void TodayProvider::SetInstrumented() { mode_ = TodayProviderMode::Instrumented; }

int64_t TodayProvider::InstrumentedIncrement() {
  if (mode_ == TodayProviderMode::SystemTime) {
    ORVIK_THROW(InvalidStateException("TodayProvider - InstrumentedIncrement used with SystemTime mode"));
  }
  day_ = AddDays(day_, 1);
  return day_;
}
