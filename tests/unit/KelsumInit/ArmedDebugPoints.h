// The debug points of the real stores armed for one test: each armed point
// throws the store's access-denied error on its next passes, and all are
// disarmed, and the points' switch restored, when the object goes.
#pragma once

#include <cstdint>
#include <string>

#include "ScopedDebugPoints.h"

namespace config_test {

class ArmedPoints {
 public:
  /// The next `times` passes of `point` throw.
  void Fail(const std::string& point, int32_t times = 1) {
    points_.Arm(point, "RaiseObjectStoreAccessDeniedException", times);
  }

 private:
  ScopedDebugPoints points_;
};

}  // namespace config_test
