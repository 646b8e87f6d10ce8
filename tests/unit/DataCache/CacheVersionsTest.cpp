/*
 * Checks the decision on a persisted cache's format: 4 is current, older pairs ask for an upgrade
 * and newer ones are refused.
 */
#include "BlockStore/DataCache/CacheVersions.h"

#include <gtest/gtest.h>

#include "Common/Exceptions.h"
#include "ThrownBy.h"

namespace {

using BlockStore::ShouldUpgrade;

TEST(CacheVersions, OlderFormatsAreUpgradedAndUnreadableOnesRefused) {
  EXPECT_FALSE(ShouldUpgrade(4, 4));
  EXPECT_TRUE(ShouldUpgrade(3, 3));
  EXPECT_TRUE(ShouldUpgrade(1, 1));
  // A mismatch is refused although 3 alone could be upgraded.
  ExpectWrapped<InvalidStateException>([] { ShouldUpgrade(4, 3); }, "Versions of store, allocator mismatch",
                                       {"4", "3"});
  ExpectWrapped<InvalidStateException>(
      [] { ShouldUpgrade(5, 5); }, "Persisted cache version is newer than the one supported by this binary.", {"4"});
}

}  // namespace
