#include <memory>

#include <gtest/gtest.h>

#include "Actors/ActorSystem.h"
#include "Actors/Mailbox.h"
#include "Actors/ThreadPoolDispatcher.h"

namespace {

TEST(ActorSystemTerminateDeathTest, WritesTheReasonAndExitsWithOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ActorSystem system(std::make_unique<ThreadPoolDispatcher<PriorityMailbox, ClientThreading>>(1));
        system.Terminate("Timeout while stopping X actor.");
      },
      ::testing::ExitedWithCode(1), "Forcefully terminating the process! Reason: Timeout while stopping X actor\\.");
}

}  // namespace
