// Debug points switched on for one test. Every condition it sets and every
// point it arms is cleared, and the points' switch restored, when it goes,
// also when a failed assertion or an exception ends the test early, so no
// later test in the process meets a leftover.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "DevSupport/DebugPointManager.h"

class ScopedDebugPoints {
 public:
  ScopedDebugPoints() : saved_(DevSupportInternal::g_debug_points_enabled.load()) {
    DevSupportInternal::g_debug_points_enabled.store(true);
  }

  /// Sets each of `conditions` for every occurrence.
  explicit ScopedDebugPoints(const std::vector<std::string>& conditions) : ScopedDebugPoints() {
    for (const std::string& condition : conditions) {
      SetCondition(condition);
    }
  }

  ~ScopedDebugPoints() {
    DebugPointControl& control = *DebugPointManager::Instance().GetControl();
    for (const std::string& condition : conditions_) {
      control.ResetCondition(condition);
    }
    for (const std::string& point : points_) {
      control.Disarm(point);
    }
    DevSupportInternal::g_debug_points_enabled.store(saved_);
  }

  ScopedDebugPoints(const ScopedDebugPoints&) = delete;
  ScopedDebugPoints& operator=(const ScopedDebugPoints&) = delete;

  /// Holds `condition` for its next `occurrences`, or for ever without one.
  void SetCondition(const std::string& condition, std::optional<int32_t> occurrences = std::nullopt) {
    conditions_.push_back(condition);
    DebugPointManager::Instance().GetControl()->SetCondition(condition, occurrences);
  }

  /// Runs `action` on `times` passes of `point`, every `step`-th pass.
  void Arm(const std::string& point, const std::string& action, int32_t times = 1, int32_t step = 1) {
    points_.push_back(point);
    DebugPointManager::Instance().GetControl()->Arm(point, action, times, step);
  }

  /// Stops an armed `point` before the scope ends.
  void Disarm(const std::string& point) { DebugPointManager::Instance().GetControl()->Disarm(point); }

 private:
  bool saved_;
  std::vector<std::string> conditions_;
  std::vector<std::string> points_;
};
