#include "Common/BasicTypes/HandleProvider.h"

#include <gtest/gtest.h>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

namespace {

TEST(HandleProviderTest, HandsOutTheLowestFreeHandle) {
  HandleProvider handles;
  EXPECT_EQ(handles.FindFree(), -1);
  EXPECT_EQ(handles.Acquire(), 0u);
  EXPECT_EQ(handles.Acquire(), 1u);
  EXPECT_EQ(handles.Acquire(), 2u);
  handles.Release(1);
  EXPECT_FALSE(handles.IsValid(1));
  EXPECT_EQ(handles.FindFree(), 1);
  EXPECT_EQ(handles.Acquire(), 1u);
  EXPECT_EQ(handles.FindFree(), -1);
  handles.Release(2);
  handles.Release(0);
  EXPECT_EQ(handles.FindFree(), 0);
  EXPECT_EQ(handles.Acquire(), 0u);
  EXPECT_EQ(handles.Acquire(), 2u);
  EXPECT_EQ(handles.Acquire(), 3u);
}

TEST(HandleProviderTest, ValidityFollowsUse) {
  HandleProvider handles;
  EXPECT_FALSE(handles.IsValid(0));
  const auto handle = handles.Acquire();
  EXPECT_TRUE(handles.IsValid(handle));
  EXPECT_FALSE(handles.IsValid(handle + 1));
  EXPECT_FALSE(handles.IsValid(~HandleProvider::Handle{0}));
  handles.Release(handle);
  EXPECT_FALSE(handles.IsValid(handle));
  // Releasing again, or releasing what never existed, changes nothing.
  handles.Release(handle);
  handles.Release(77);
  EXPECT_EQ(handles.Acquire(), handle);
}

TEST(HandleProviderTest, InvalidateRefusesHandlesNotInUse) {
  HandleProvider handles;
  handles.Acquire();
  handles.Acquire();
  handles.Acquire();
  handles.Invalidate(1);
  EXPECT_FALSE(handles.IsValid(1));
  for (const HandleProvider::Handle handle : {HandleProvider::Handle{5}, HandleProvider::Handle{1}}) {
    try {
      handles.Invalidate(handle);
      ADD_FAILURE() << "accepted " << handle;
    } catch (const InvalidArgumentException& e) {
      EXPECT_EQ(std::string(GetOriginalExceptionMessage(e)), "Non existing handle: " + std::to_string(handle));
      const auto& wrapper = dynamic_cast<const ExceptionWrapperBase&>(e);
      EXPECT_NE(std::string(wrapper.File()).find("Common/BasicTypes/HandleProvider"), std::string::npos);
    }
  }
}

}  // namespace
