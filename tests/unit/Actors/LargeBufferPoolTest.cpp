#include "Actors/LargeBufferPool.h"

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * KiB;

TEST(LargeBufferPool, OnlyLargeBuffersAreRetainedAndEachHasTheSizeAskedFor) {
  struct Case {
    uint64_t size;
    bool retained;
  };
  const Case cases[] = {
      {0, false},
      {100, false},
      {LargeBufferPool::kMinPooledSize - 1, false},
      {LargeBufferPool::kMinPooledSize, true},
      {MiB + 37, true},
      {LargeBufferPool::kMaxPooledSize, true},
      {LargeBufferPool::kMaxPooledSize + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    LargeBufferPool pool;
    {
      std::unique_ptr<MutableBuffer> buffer = pool.Acquire(c.size);
      ASSERT_EQ(buffer->Size(), c.size);
      if (c.size != 0) {
        std::memset(buffer->Data(), 0x5A, c.size);
        EXPECT_EQ(buffer->Data()[c.size - 1], 0x5A);
      }
      EXPECT_EQ(pool.RetainedBlocks(), 0u);
    }
    EXPECT_EQ(pool.RetainedBlocks(), c.retained ? 1u : 0u);
    if (c.retained) {
      EXPECT_GE(pool.RetainedBytes(), c.size);
    } else {
      EXPECT_EQ(pool.RetainedBytes(), 0u);
    }
  }
}

TEST(LargeBufferPool, ABlockGivenBackServesTheNextBufferOfASimilarSize) {
  struct Case {
    const char* name;
    uint64_t first;
    uint64_t second;
    bool reused;
  };
  const Case cases[] = {
      {"same size", MiB, MiB, true},
      {"a few bytes more within the block's granule", MiB + 10, MiB + 60, true},
      {"smaller, at least half the block", MiB, 600 * KiB, true},
      {"less than half the block", MiB, 300 * KiB, false},
      {"larger than the block", MiB, MiB + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LargeBufferPool pool;
    const char* storage = nullptr;
    {
      std::unique_ptr<MutableBuffer> first = pool.Acquire(c.first);
      std::memset(first->Data(), 'a', c.first);
      storage = first->Data();
    }
    std::unique_ptr<MutableBuffer> second = pool.Acquire(c.second);
    EXPECT_EQ(second->Size(), c.second);
    EXPECT_EQ(second->Data() == storage, c.reused);
    EXPECT_EQ(pool.RetainedBlocks(), c.reused ? 0u : 1u);
    // The whole of the second buffer is its own to write.
    std::memset(second->Data(), 'b', c.second);
    EXPECT_EQ(second->Data()[c.second - 1], 'b');
  }
}

TEST(LargeBufferPool, TakesTheSmallestBlockThatFits) {
  LargeBufferPool pool;
  const char* small = nullptr;
  {
    auto large = pool.Acquire(2 * MiB);
    auto fitting = pool.Acquire(MiB);
    small = fitting->Data();
  }
  ASSERT_EQ(pool.RetainedBlocks(), 2u);
  EXPECT_EQ(pool.Acquire(MiB)->Data(), small);
}

TEST(LargeBufferPool, RetainsNoMoreThanItsByteLimit) {
  LargeBufferPool pool(3 * MiB);
  {
    std::vector<std::unique_ptr<MutableBuffer>> buffers;
    for (int i = 0; i < 5; ++i) {
      buffers.push_back(pool.Acquire(MiB));
    }
  }
  EXPECT_EQ(pool.RetainedBlocks(), 3u);
  EXPECT_EQ(pool.RetainedBytes(), 3 * MiB);
}

TEST(LargeBufferPool, GrowingAndResettingKeepTheBufferSound) {
  LargeBufferPool pool;
  std::unique_ptr<MutableBuffer> buffer = pool.Acquire(MiB);
  std::memset(buffer->Data(), 'x', MiB);
  // Within the block: nothing moves.
  const char* storage = buffer->Data();
  buffer->SetBufferSize(MiB - 10);
  EXPECT_EQ(buffer->Data(), storage);
  EXPECT_EQ(buffer->Size(), MiB - 10);
  // Beyond it: the bytes move to a larger block, the old one goes back.
  buffer->Copy(MemRange("tail", 4), 2 * MiB);
  EXPECT_EQ(buffer->Size(), 2 * MiB + 4);
  EXPECT_EQ(std::string(buffer->Data(), 3), "xxx");
  EXPECT_EQ(buffer->Data()[MiB - 11], 'x');
  EXPECT_EQ(std::string(buffer->Data() + 2 * MiB, 4), "tail");
  EXPECT_EQ(pool.RetainedBlocks(), 1u);
  buffer->Reset();
  EXPECT_EQ(buffer->Size(), 0u);
  EXPECT_EQ(buffer->Data(), nullptr);
  EXPECT_EQ(pool.RetainedBlocks(), 2u);
  // A reset buffer is an empty one that may grow again.
  buffer->SetBufferSize(100 * KiB);
  std::memset(buffer->Data(), 'y', 100 * KiB);
  EXPECT_EQ(buffer->Size(), 100 * KiB);
}

// Buffers taken and given back on many threads at once never share storage:
// each thread finds in its buffer only what it wrote there.
TEST(LargeBufferPool, BuffersInUseAreNeverHandedOutTwice) {
  LargeBufferPool pool(8 * MiB);
  constexpr int kThreads = 6;
  std::vector<int> damaged(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&pool, &damaged, t] {
      for (int i = 0; i < 200; ++i) {
        const uint64_t size = (t % 2 == 0 ? 256 : 200) * KiB + static_cast<uint64_t>(i);
        auto buffer = pool.Acquire(size);
        const char mark = static_cast<char>('A' + t);
        std::memset(buffer->Data(), mark, size);
        std::this_thread::yield();
        for (uint64_t at = 0; at < size; at += 4096) {
          if (buffer->Data()[at] != mark) {
            ++damaged[t];
            break;
          }
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(damaged, std::vector<int>(kThreads, 0));
  EXPECT_LE(pool.RetainedBytes(), 8 * MiB);
}

}  // namespace
