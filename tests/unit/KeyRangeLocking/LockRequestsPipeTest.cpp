// The queue of nodes waiting for a file: arrival order, duplicates, waiters,
// and what happens when the queue has lost a request.
#include "KeyRangeLocking/LockRequestsPipe.h"

#include <stdexcept>
#include <utility>
#include <vector>

#include <Poco/Message.h>
#include <gtest/gtest.h>

#include "LogCapture.h"
#include "ThrownBy.h"

#include "Common/Exceptions.h"

namespace {

const FileId kFile(5, 1);
const FileId kOtherFile(6, 1);
constexpr NodeId kA = 10;
constexpr NodeId kB = 20;

TEST(LockRequestsPipeTest, AFileWithoutRequestsLetsEveryoneFirstAndHasNoWaiters) {
  LockRequestsPipe pipe;
  EXPECT_TRUE(pipe.IsFirstInLine(kFile, kA));
  EXPECT_TRUE(pipe.IsFirstInLine(kFile, kB));
  EXPECT_FALSE(pipe.HasWaiters(kFile));
}

TEST(LockRequestsPipeTest, NodesAreServedInArrivalOrderAndDuplicatesCountSeparately) {
  LockRequestsPipe pipe;
  LockRequestsPipe::Request a1 = pipe.Enqueue(kFile, kA);
  EXPECT_FALSE(pipe.HasWaiters(kFile));
  LockRequestsPipe::Request b = pipe.Enqueue(kFile, kB);
  LockRequestsPipe::Request a2 = pipe.Enqueue(kFile, kA);
  LockRequestsPipe::Request other = pipe.Enqueue(kOtherFile, kB);

  EXPECT_TRUE(pipe.IsFirstInLine(kFile, kA));
  EXPECT_FALSE(pipe.IsFirstInLine(kFile, kB));
  EXPECT_TRUE(pipe.HasWaiters(kFile));
  EXPECT_TRUE(pipe.IsFirstInLine(kOtherFile, kB));
  EXPECT_FALSE(pipe.HasWaiters(kOtherFile));

  a1.End();
  EXPECT_TRUE(pipe.IsFirstInLine(kFile, kB));
  EXPECT_FALSE(pipe.IsFirstInLine(kFile, kA));
  b = LockRequestsPipe::Request();  // assigning ends the request held before
  EXPECT_TRUE(pipe.IsFirstInLine(kFile, kA));
  EXPECT_FALSE(pipe.HasWaiters(kFile));
  EXPECT_FALSE(pipe.IsFirstInLine(kFile, kB));
  {
    // A moved request ends once, with its last holder.
    LockRequestsPipe::Request moved = std::move(a2);
    EXPECT_FALSE(a2.IsOutstanding());
    EXPECT_TRUE(moved.IsOutstanding());
  }
  // The file's entry is gone: everyone is first again.
  EXPECT_TRUE(pipe.IsFirstInLine(kFile, kB));
  a2.End();
  EXPECT_FALSE(a2.IsOutstanding());
  EXPECT_TRUE(pipe.IsFirstInLine(kOtherFile, kB));
}

// The queue's own consistency check once threw from the scope guard that
// ends a request. Here the pipe is replaced while requests are outstanding,
// the way a service that resets its state mid-request would lose them.
TEST(LockRequestsPipeTest, ALostRequestIsThrownWhenEndedExplicitlyAndOnlyReportedAtScopeEnd) {
  LogCapture log("LockRequestsPipe");
  LockRequestsPipe pipe;
  LockRequestsPipe::Request explicitEnd = pipe.Enqueue(kFile, kA);
  pipe = LockRequestsPipe();
  const Thrown thrown = ThrownBy<AssertionFailedException>([&] { explicitEnd.End(); });
  EXPECT_EQ(thrown.message, "Assertion failed.");
  EXPECT_TRUE(thrown.wrapped);
  EXPECT_FALSE(explicitEnd.IsOutstanding());
  EXPECT_EQ(log.Count(Poco::Message::PRIO_ERROR, "Lock request queue inconsistent"), 0);

  {
    LockRequestsPipe::Request atScopeEnd = pipe.Enqueue(kFile, kB);
    pipe = LockRequestsPipe();
  }
  EXPECT_EQ(log.Count(Poco::Message::PRIO_ERROR, "Lock request queue inconsistent: no request of node 20 on file " +
                                                     kFile.ToString() + " to remove"),
            1)
      << log.Joined();

  // Also while the scope unwinds from another exception: a throw there would
  // end the process.
  try {
    LockRequestsPipe::Request unwinding = pipe.Enqueue(kFile, kA);
    pipe = LockRequestsPipe();
    throw std::runtime_error("the lock attempt failed");
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "the lock attempt failed");
  }
  EXPECT_EQ(log.Count(Poco::Message::PRIO_ERROR, "Lock request queue inconsistent"), 2);
}

}  // namespace
