// The debug points of the real stores armed for one test: each armed point
// throws the store's access-denied error on its next passes, and all are
// disarmed, and the points' switch restored, when the object goes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "DevSupport/DebugPointManager.h"

namespace config_test {

class ArmedPoints {
 public:
  ArmedPoints() : saved_(DevSupportInternal::g_debug_points_enabled.load()) {
    DevSupportInternal::g_debug_points_enabled.store(true);
  }
  ~ArmedPoints() {
    for (const std::string& point : points_) {
      DebugPointManager::Instance().GetControl()->Disarm(point);
    }
    DevSupportInternal::g_debug_points_enabled.store(saved_);
  }
  ArmedPoints(const ArmedPoints&) = delete;
  ArmedPoints& operator=(const ArmedPoints&) = delete;

  /// The next `times` passes of `point` throw.
  void Fail(const std::string& point, int32_t times = 1) {
    points_.push_back(point);
    DebugPointManager::Instance().GetControl()->Arm(point, "RaiseObjectStoreAccessDeniedException", times, 1);
  }

 private:
  bool saved_;
  std::vector<std::string> points_;
};

}  // namespace config_test
