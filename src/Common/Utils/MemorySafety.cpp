#include "Common/Utils/MemorySafety.h"

#include <cmath>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

namespace CommonInternal {

void ThrowSafeMemcpyNullPointer() { ORVIK_THROW(AssertionFailedException("SafeMemcpy: Null pointer provided")); }

}  // namespace CommonInternal

uint64_t SafeScale(uint64_t value, double quotient) {
  if (!std::isfinite(quotient) || quotient < 0.0 || quotient > 1.0) {
    ORVIK_THROW(AssertionFailedException("SafeScale: Invalid quotient provided!"));
  }
  if (quotient == 0.0) {
    return 0;
  }
  if (quotient == 1.0) {
    return value;
  }
  constexpr double kLowSpan = 4294967296.0;
  const double high = static_cast<double>(value >> 32) * quotient;
  const double low = std::floor(static_cast<double>(value & 0xFFFFFFFFu) * quotient);
  const double highWhole = std::trunc(high);
  return (static_cast<uint64_t>(highWhole) << 32) +
         static_cast<uint64_t>(std::trunc((high - highWhole) * kLowSpan + low));
}
