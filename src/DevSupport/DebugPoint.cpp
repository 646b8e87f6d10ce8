#include "DevSupport/DebugPoint.h"

#include <limits>
#include <utility>

#include "Common/Logging/Logger.h"
#include "Common/Logging/LoggingSystem.h"

DebugAction::DebugAction(std::string name) : name_(std::move(name)) {}

DebugAction::~DebugAction() = default;

void DebugAction::Fire(const DebugPoint& point) {
  ORVIK_LOG_FATAL(LoggingSystem::Instance(), "Fire(" << name_ << ") at " << point.GetFile() << ":" << point.GetLine()
                                                     << " in " << point.GetFunction() << " of point "
                                                     << point.GetName());
  DoFire();
}

DebugPoint::DebugPoint(std::string name, std::string file, int32_t line, std::string function)
    : name_(std::move(name)), file_(std::move(file)), line_(line), function_(std::move(function)) {}

void DebugPoint::Arm(std::shared_ptr<DebugAction> action, int32_t times, int32_t step) {
  DebugAction* raw = action.get();
  action_ = std::move(action);
  times_.store(times, std::memory_order_relaxed);
  step_.store(step, std::memory_order_relaxed);
  passes_.store(0, std::memory_order_relaxed);
  // Published last: a pass that sees the new action also sees its count.
  armedAction_.store(raw, std::memory_order_release);
}

void DebugPoint::Disarm() {
  armedAction_.store(nullptr, std::memory_order_release);
  action_.reset();
}

void DebugPoint::PassArmed(DebugAction& action) {
  const int32_t times = times_.load(std::memory_order_relaxed);
  const int32_t step = step_.load(std::memory_order_relaxed);
  int32_t pass = passes_.load(std::memory_order_relaxed);
  int32_t next = 0;
  do {
    // A negative times is never above the count, so such an arming never fires.
    if (times != 0 && pass >= times) {
      return;
    }
    // Only an unlimited arming can reach the top of the range; it wraps to 0
    // rather than overflow.
    next = pass == std::numeric_limits<int32_t>::max() ? 0 : pass + 1;
  } while (!passes_.compare_exchange_weak(pass, next, std::memory_order_relaxed));

  if (step != 0 && pass % step == 0) {
    action.Fire(*this);
  }
}
