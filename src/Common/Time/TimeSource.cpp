/*
 * Hands out one stateless reader of the machine's clocks, shared by its callers.
 */
#include "Common/Time/TimeSource.h"

namespace {

class RealTimeSource final : public TimeSource {
 public:
  SteadyTime SteadyNow() const override { return std::chrono::steady_clock::now(); }
  SystemTime SystemNow() const override { return std::chrono::system_clock::now(); }
};

}  // namespace

std::shared_ptr<const TimeSource> TimeSource::Real() {
  // Built on the first call; concurrent first callers wait for it.
  static const std::shared_ptr<const TimeSource> source = std::make_shared<RealTimeSource>();
  return source;
}
