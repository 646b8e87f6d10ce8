#include "Actors/StackContext.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ActorTestSupport.h"
#include "ResumableTestSupport.h"

namespace {

using resumable_test::MakePending;
using resumable_test::ManualSystemFixture;
using resumable_test::Pending;
using resumable_test::Resolve;
using resumable_test::ResumableTestActor;
using resumable_test::RunIn;

TEST(StackContextTest, AStackIsSixtyFourKibibytesOfWritableMemory) {
  StackContext* stack = StackContext::Allocate();
  ASSERT_NE(stack, nullptr);
  EXPECT_EQ(stack->GetSize(), 65536u);
  EXPECT_EQ(stack->GetTop() - stack->GetBottom(), 65536);
  std::memset(stack->GetBottom(), 0x5a, stack->GetSize());
  EXPECT_EQ(stack->GetBottom()[0], 0x5a);
  EXPECT_EQ(stack->GetTop()[-1], 0x5a);
  StackContext::Release(stack);
}

TEST(StackContextTest, TheLastStackHandedBackIsTheFirstReused) {
  const int32_t madeBefore = StackPool::Instance().GetAllocatedCount();
  StackContext* first = StackContext::Allocate();
  StackContext* second = StackContext::Allocate();
  EXPECT_NE(first, second);
  StackContext::Release(first);
  StackContext::Release(second);
  EXPECT_EQ(StackContext::Allocate(), second);
  EXPECT_EQ(StackContext::Allocate(), first);
  StackContext::Release(first);
  StackContext::Release(second);
  EXPECT_EQ(StackPool::Instance().GetAllocatedCount(), madeBefore) << "the pool had stacks ready";
}

TEST(StackContextTest, EveryTwoThousandthStackMadeIsReported) {
  LogCapture root("");
  // Empty the pool, then make stacks until the count reaches the next
  // multiple of 2000.
  std::vector<StackContext*> idle;
  while (StackContext* stack = StackPool::Instance().Pop()) {
    idle.push_back(stack);
  }
  const int32_t made = StackPool::Instance().GetAllocatedCount();
  const int32_t target = (made / 2000 + 1) * 2000;
  std::vector<StackContext*> fresh;
  while (StackPool::Instance().GetAllocatedCount() < target + 1) {
    fresh.push_back(StackContext::Allocate());
  }
  for (StackContext* stack : idle) {
    StackContext::Release(stack);
  }
  // The new stacks are freed, not pooled: a repeated run would otherwise
  // keep another 2000 stacks (128 MiB) each time round.
  for (StackContext* stack : fresh) {
    StackContext::Free(stack);
  }
  EXPECT_EQ(root.Count("Too many stacks allocated: " + std::to_string(target)), 1);
  EXPECT_EQ(root.Count("Too many stacks allocated: "), 1);
}

TEST(StackContextTest, StacksMoveBetweenThreadsWithoutLoss) {
  // Pushes and pops from many threads at once; every stack taken is handed
  // back exactly once, so the pool ends with what it had plus what was made.
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  std::atomic<int> duplicates{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      std::vector<StackContext*> mine;
      for (int round = 0; round < kRounds; ++round) {
        mine.push_back(StackContext::Allocate());
        if (round % 3 == 2) {
          for (StackContext* stack : mine) {
            // Write to the whole block: two owners would trample each other.
            std::memset(stack->GetBottom(), round & 0xff, 64);
            if (static_cast<unsigned char>(stack->GetBottom()[63]) != (round & 0xff)) {
              ++duplicates;
            }
            StackContext::Release(stack);
          }
          mine.clear();
        }
      }
      for (StackContext* stack : mine) {
        StackContext::Release(stack);
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(duplicates.load(), 0);
  std::vector<StackContext*> all;
  while (StackContext* idle = StackPool::Instance().Pop()) {
    all.push_back(idle);
  }
  std::vector<StackContext*> sorted = all;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "a stack twice";
  EXPECT_LE(static_cast<int32_t>(all.size()), StackPool::Instance().GetAllocatedCount());
  for (StackContext* stack : all) {
    StackContext::Release(stack);
  }
}

// ---- Stack usage of calls ---------------------------------------------------

constexpr unsigned char kPaint = 0xa7;

// Fills the `size` bytes that end `gap` bytes below this routine's own
// frame, which sits right below its caller's stack pointer, with the paint;
// returns the lowest painted address. Counted from the caller's frame
// address instead, the region began inside the caller's own locals wherever
// they reach further down than the gap (AddressSanitizer's frames do), and
// the paint overwrote this routine's return address. Byte by byte, so that
// no call of its own (memset's or a sanitizer's) has a frame in the region.
// Works on addresses as integers: the region belongs to no object the
// compiler knows of.
[[gnu::noinline]] uintptr_t Paint(size_t gap, size_t size) {
  const auto frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  const uintptr_t low = frame - gap - size;
  volatile unsigned char* bytes = reinterpret_cast<volatile unsigned char*>(low);
  for (size_t i = 0; i < size; ++i) {
    bytes[i] = kPaint;
  }
  return low;
}

// How many bytes above `low` still hold the paint, counting from `low` up.
[[gnu::noinline]] size_t Untouched(uintptr_t low, size_t size) {
  const volatile unsigned char* bytes = reinterpret_cast<const volatile unsigned char*>(low);
  size_t count = 0;
  while (count < size && bytes[count] == kPaint) {
    ++count;
  }
  return count;
}

// Recursion that uses about `depth` KiB of stack and then awaits the future at
// its deepest point.
[[gnu::noinline]] int DeepAwait(ResumableTestActor& self, Future<int>& future, int depth) {
  volatile char frame[1024];
  std::memset(const_cast<char*>(frame), depth & 0x7f, sizeof frame);
  int result = 0;
  if (depth > 0) {
    result = DeepAwait(self, future, depth - 1);
  } else {
    result = future.Get(self);
  }
  for (char byte : frame) {
    if (byte != (depth & 0x7f)) {
      return -1;  // the frame was overwritten while the call was parked
    }
  }
  return result + 1;
}

using StackUsageTest = ManualSystemFixture;

TEST_F(StackUsageTest, AwaitingTakesLittleOfTheStackAndDeepFramesSurviveAPark) {
  ActorRef actor = Create("Deep");
  manual_->RunUntilIdle();
  Pending<int> pending = MakePending<int>();
  Pending<int> shallow = MakePending<int>();
  int deepResult = 0;
  size_t awaitUsage = 0;
  // 40 KiB of the call's own frames, then an await at the bottom.
  RunIn(actor, [&](ResumableTestActor& self) { deepResult = DeepAwait(self, *pending.future, 40); });
  // The stack used below a call by the await machinery, measured by painting
  // the stack below the call and looking for the lowest change.
  RunIn(actor, [&](ResumableTestActor& self) {
    constexpr size_t kGap = 128;
    constexpr size_t kProbe = 24 * 1024;
    const uintptr_t low = Paint(kGap, kProbe);
    shallow.future->Get(self);
    const size_t untouched = Untouched(low, kProbe);
    awaitUsage = kProbe - untouched + kGap;
  });
  manual_->RunUntilIdle();
  Resolve(shallow, 1, actor);
  manual_->RunUntilIdle();
  Resolve(pending, 5, actor);
  manual_->RunUntilIdle();
  EXPECT_EQ(deepResult, 5 + 41);
  RecordProperty("AwaitStackBytes", static_cast<int>(awaitUsage));
  // The documented budget leaves calls at least 48 KiB of their own.
  EXPECT_LT(awaitUsage, 16u * 1024) << "await path used " << awaitUsage << " bytes";
  EXPECT_GT(awaitUsage, 128u);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winfinite-recursion"
[[gnu::noinline]] int Bottomless(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  return Bottomless(depth + 1) + frame[0];
}
#pragma GCC diagnostic pop

using StackOverflowDeathTest = ManualSystemFixture;

TEST_F(StackOverflowDeathTest, AnOverflowFaultsOnTheGuardPageInsteadOfCorruptingMemory) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ActorRef actor = Create("Overflow");
  manual_->RunUntilIdle();
  EXPECT_DEATH(
      {
        RunIn(actor, [](ResumableTestActor&) { Bottomless(0); });
        manual_->RunUntilIdle();
      },
      "");
}

}  // namespace
