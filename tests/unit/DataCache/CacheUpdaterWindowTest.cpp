// The window of uploads in flight follows the backend's put limit: ten per
// unit of the limit, capped at 640 unless the limit itself is larger.
#include <gtest/gtest.h>

#include <cstdint>

#include "BlockStore/DataCache/CacheUpdater.h"

namespace {

struct WindowCase {
  uint32_t limit;
  uint32_t window;
};

TEST(CacheUpdaterWindowTest, ThePutLimitGivesTheWindow) {
  const WindowCase cases[] = {
      {0, 0},
      {1, 10},
      {8, 80},
      {32, 320},
      {64, 640},
      {65, 640},
      {100, 640},
      {700, 700},
      {1000, 1000},
      // Ten times these wraps in 32 bits (to 4 and to 4294967286): the
      // window must still be the limit itself.
      {429496730, 429496730},
      {UINT32_MAX, UINT32_MAX},
  };
  for (const WindowCase& c : cases) {
    SCOPED_TRACE(c.limit);
    EXPECT_EQ(BlockStore::ClampUpdateRequests(c.limit, 10, 640), c.window);
  }
}

TEST(CacheUpdaterWindowTest, TheFloorAndFactorApplyAsGiven) {
  EXPECT_EQ(BlockStore::ClampUpdateRequests(5, 3, 4), 5u);
  EXPECT_EQ(BlockStore::ClampUpdateRequests(1, 3, 4), 3u);
  EXPECT_EQ(BlockStore::ClampUpdateRequests(0x80000000U, 2, 0), 0x80000000U);
}

}  // namespace
