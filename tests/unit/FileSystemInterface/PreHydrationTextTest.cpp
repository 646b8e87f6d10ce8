#include "FileSystem/Interface/PreHydration.h"

#include <string>

#include <gtest/gtest.h>

#include "Common/Exceptions.h"
#include "ThrownBy.h"

namespace {

TEST(PreHydrationTextTest, EveryStateHasItsTextAndAnyOtherValueIsAFailedAssertion) {
  EXPECT_EQ(PreHydrationStateToString(PreHydrationState::InProgress), "InProgress");
  EXPECT_EQ(PreHydrationStateToString(PreHydrationState::Completed), "Completed");
  EXPECT_EQ(PreHydrationStateToString(PreHydrationState::Failed), "Failed");
  // A value no state has can only come from a fault in this process.
  for (const int value : {3, 255}) {
    SCOPED_TRACE(value);
    const Thrown thrown = ThrownBy<AssertionFailedException>(
        [&] { PreHydrationStateToString(static_cast<PreHydrationState>(value)); });
    EXPECT_TRUE(thrown.thrown);
    EXPECT_TRUE(thrown.wrapped);
    EXPECT_EQ(thrown.message, "Unknown PreHydrationState: " + std::to_string(value));
  }
}

}  // namespace
