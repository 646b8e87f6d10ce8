// Scaling 64-bit limits by a fraction: exact where double precision alone
// would lose the low bits, never overflowing, refusing bad quotients.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "Common/Exceptions.h"
#include "Common/Utils/MemorySafety.h"
#include "ThrownBy.h"

namespace {

TEST(SafeScale, ScalesBothHalvesWithoutOverflowOrLostLowBits) {
  struct Case {
    uint64_t value;
    double quotient;
    uint64_t expected;
  };
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  const Case cases[] = {
      {1000, 0.5, 500},
      {(uint64_t{1} << 40) + 3, 0.5, (uint64_t{1} << 39) + 1},
      {max, 0.5, (uint64_t{1} << 63) - 1},
      {max, 0.25, (uint64_t{1} << 62) - 1},
      {max, 0.1, 1844674407370955161u},
      {(uint64_t{1} << 53) + 1, 0.5, uint64_t{1} << 52},
      {7, 0.1, 0},
      {0, 0.7, 0},
      {12345, 0.0, 0},
      {max, 1.0, max},
      {(uint64_t{1} << 53) + 1, 1.0, (uint64_t{1} << 53) + 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SafeScale(c.value, c.quotient), c.expected) << c.value << " * " << c.quotient;
  }
}

TEST(SafeScale, RefusesQuotientsOutsideZeroToOne) {
  for (const double quotient : {-0.01, 1.0000001, std::nan(""), std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(ThrownBy<AssertionFailedException>([&] { SafeScale(10, quotient); }).message,
              "SafeScale: Invalid quotient provided!")
        << quotient;
  }
}

}  // namespace
