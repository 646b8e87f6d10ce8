/*
 * Checks how a block buffer lays out, lends, moves, pools and counts its storage, and how the
 * process-wide block data size limits it. A buffer's raw view is a 1024-byte aux area followed
 * directly by the data, so most expectations are offsets from 1024. Storage that is given back
 * stays idle until another buffer takes it or a drain frees it. In-use counts are compared with a
 * baseline taken at the start of a test, while idle counts are absolute and rely on the drain
 * after the test before. The block data size must be set before a buffer can hold data.
 */
#include "BlockStore/Common/BlockBuffer.h"

#include <cstring>
#include <functional>
#include <future>
#include <sstream>
#include <atomic>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "LogCapture.h"

namespace BlockStore {
namespace {

// std::vector moves its elements on growth only if the move cannot throw; otherwise it would copy
// these copyable types, and each copy would take storage of its own.
static_assert(std::is_nothrow_move_constructible_v<BlockBuffer>);
static_assert(std::is_nothrow_move_constructible_v<Block>);

// The block data size and the idle storage are static and outlive a test. Setting the one before
// and draining the other after each test lets the tests expect exact idle counts in any order.
class BlockBufferTest : public testing::Test {
 protected:
  void SetUp() override { BlockBuffer::SetBlockDataSize(4096); }
  void TearDown() override { BlockBuffer::ReleasePooledBuffers(); }

  static bool AllZero(const char* bytes, size_t size) {
    for (size_t i = 0; i < size; ++i) {
      if (bytes[i] != 0) {
        return false;
      }
    }
    return true;
  }
};

// Returns the message of the expected exception type, or the text "no exception" when the call
// returns. An exception of another type is not caught here and fails the test.
template <typename Exception, typename Call>
std::string MessageOf(Call call) {
  try {
    call();
  } catch (const Exception& error) {
    return GetOriginalExceptionMessage(error);
  }
  return "no exception";
}

// One allocation holds both areas: 1024 aux bytes plus 100 data bytes give a raw view of 1124
// bytes, with the data starting at raw offset 1024.
TEST_F(BlockBufferTest, ViewsOverOneAllocation) {
  BlockBuffer buffer(100);
  ASSERT_TRUE(buffer.IsAllocated());
  EXPECT_EQ(buffer.Size(), 100u);
  EXPECT_EQ(buffer.GetAuxBuffer().Size(), 1024u);
  EXPECT_EQ(buffer.GetRawBuffer().Size(), 1124u);
  EXPECT_EQ(buffer.GetRawBuffer().Data(), buffer.GetAuxBuffer().Data());
  EXPECT_EQ(buffer.Data(), buffer.GetRawBuffer().Data() + 1024);
  EXPECT_TRUE(AllZero(buffer.GetAuxBuffer().Data(), 1024));

  // Unallocated and empty are different states. Setting the size to 0 still allocates, because the
  // aux area exists even without data.
  BlockBuffer empty;
  EXPECT_FALSE(empty.IsAllocated());
  empty.SetBufferSize(0);
  EXPECT_TRUE(empty.IsAllocated());
  EXPECT_EQ(empty.Size(), 0u);
  EXPECT_EQ(empty.GetRawBuffer().Size(), 1024u);
  // The raw size includes the aux area, so 1024 raw bytes leave 0 bytes of data.
  BlockBuffer raw;
  EXPECT_EQ(raw.AllocateRawBuffer(1024).Size(), 1024u);
  EXPECT_EQ(raw.Size(), 0u);
}

TEST_F(BlockBufferTest, SizesAboveTheBlockDataSizeAreRefusedUnchanged) {
  // A refused request must leave both the size and the bytes as they were, so the buffer gets a
  // mark to look for afterwards.
  BlockBuffer buffer(10);
  buffer.Data()[0] = 'a';
  EXPECT_EQ(MessageOf<InvalidArgumentException>([&] { buffer.SetBufferSize(4097); }),
            "Requested size is larger than the block data size");
  EXPECT_EQ(buffer.Size(), 10u);
  EXPECT_EQ(buffer.Data()[0], 'a');
  // Raw sizes are bounded at both ends: 1000 does not cover the 1024 aux bytes, and 4096 + 1025 is
  // one byte more than aux area and largest data together.
  EXPECT_EQ(MessageOf<InvalidArgumentException>([&] { buffer.AllocateRawBuffer(1000); }),
            "Requested size is smaller than the block aux buffer size");
  EXPECT_EQ(MessageOf<InvalidArgumentException>([&] { buffer.AllocateRawBuffer(4096 + 1025); }),
            "Requested size is larger than the block data size");
  // With a block data size of 0 even one byte is too much, and the refusal happens before any
  // storage is taken.
  BlockBuffer::SetBlockDataSize(0);
  BlockBuffer unset;
  EXPECT_EQ(MessageOf<InvalidArgumentException>([&] { unset.SetBufferSize(1); }),
            "Requested size is larger than the block data size");
  EXPECT_FALSE(unset.IsAllocated());
}

TEST_F(BlockBufferTest, ResizeCopyAndZeroDataExposeOnlyZeros) {
  BlockBuffer buffer(200);
  std::memset(buffer.Data(), 'x', 200);
  // Shrinking leaves the old 'x' bytes 100 to 199 behind in storage. Growing back to 200 must show
  // zeros there, not the former contents.
  buffer.Resize(100);
  EXPECT_EQ(std::string(buffer.Data(), 100), std::string(100, 'x'));
  buffer.Resize(200);
  EXPECT_EQ(std::string(buffer.Data() + 100, 100), std::string(100, '\0'));

  BlockBuffer target(0);
  // Copying 10 bytes to offset 50 of an empty buffer grows it to 60. The gap of 50 bytes must read
  // as zeros, and the returned range points at the copied bytes inside the target.
  const MemRange copied = target.Copy(MemRange("0123456789", 10), 50);
  EXPECT_EQ(target.Size(), 60u);
  EXPECT_EQ(copied.Data(), target.Data() + 50);
  EXPECT_TRUE(AllZero(target.Data(), 50));
  EXPECT_EQ(std::string(target.Data() + 50, 10), "0123456789");
  try {
    // The third argument is the length to copy; 3 exceeds the 2 bytes of the source.
    target.Copy(MemRange("ab", 2), 0, 3);
    FAIL();
  } catch (const std::out_of_range& error) {
    EXPECT_STREQ(GetOriginalExceptionMessage(error), "len cannot be greater than the size of the source buffer");
  }

  std::memset(target.Data(), 'y', 60);
  // 10 + 4090 is 4100, above 4096, so nothing is zeroed, not even the part within the buffer, and
  // no exception is thrown.
  target.ZeroData(10, 4090);  // ends beyond the block data size
  EXPECT_EQ(std::string(target.Data(), 60), std::string(60, 'y'));
  // Zeroes bytes 10 to 14. The seven bytes read from offset 9 therefore show one untouched 'y' on
  // either side of five zeros.
  target.ZeroData(10, 5);
  EXPECT_EQ(std::string(target.Data() + 9, 7), std::string("y") + std::string(5, '\0') + "y");
}

TEST_F(BlockBufferTest, AssignAndCopies) {
  BlockBuffer buffer(MemRange("data", 4), MemRange());
  // Assigning two empty ranges gives up the storage instead of leaving an allocated buffer of size
  // 0.
  buffer.Assign(MemRange(), MemRange());
  EXPECT_FALSE(buffer.IsAllocated());

  const std::string aux(40, 'a');
  // Aux bytes alone are enough to allocate. The 40 given bytes fill the start of the area and the
  // remaining 984 are zero.
  BlockBuffer auxOnly(MemRange(), MemRange(aux.data(), aux.size()));
  ASSERT_TRUE(auxOnly.IsAllocated());
  EXPECT_EQ(auxOnly.Size(), 0u);
  EXPECT_EQ(std::string(auxOnly.GetAuxBuffer().Data(), 40), aux);
  EXPECT_TRUE(AllZero(auxOnly.GetAuxBuffer().Data() + 40, 1024 - 40));

  // A copy has storage of its own, yet compares equal. Copying an unallocated buffer allocates
  // nothing.
  const BlockBuffer copy(auxOnly);
  ASSERT_TRUE(copy.IsAllocated());
  EXPECT_NE(copy.GetRawBuffer().Data(), auxOnly.GetRawBuffer().Data());
  EXPECT_EQ(copy, auxOnly);
  const BlockBuffer unallocated;
  const BlockBuffer unallocatedCopy(unallocated);
  EXPECT_FALSE(unallocatedCopy.IsAllocated());
  EXPECT_EQ(unallocatedCopy, unallocated);

  // Re-sizing the raw view keeps the aux bytes.
  auxOnly.AllocateRawBuffer(1024 + 30);
  EXPECT_EQ(std::string(auxOnly.GetAuxBuffer().Data(), 40), aux);
  EXPECT_EQ(auxOnly.Size(), 30u);
}

TEST_F(BlockBufferTest, MovesTakeTheStorage) {
  Block block(7, BlockBuffer(std::string("hello")));
  const char* storage = block.buffer.Data();
  // A move hands over the allocation itself, so the data address stays the same. The source is
  // left in a defined state that may be inspected: a marker index and an unallocated buffer.
  Block moved(std::move(block));
  EXPECT_EQ(block.index, Block::kMovedFromIndex);
  EXPECT_FALSE(block.buffer.IsAllocated());
  EXPECT_EQ(moved.index, 7u);
  EXPECT_EQ(moved.buffer.Data(), storage);
  // Assigning a buffer to itself must not release the storage it is about to take.
  moved.buffer.MoveAssign(moved.buffer);
  EXPECT_EQ(moved.buffer.Data(), storage);
  Block copied = moved;
  EXPECT_NE(copied.buffer.Data(), storage);
  EXPECT_EQ(std::string(copied.buffer.Data(), 5), "hello");
}

TEST_F(BlockBufferTest, ABorrowedBufferReadsTheLentBytesWhereTheyLieBesideAnAuxAreaOfItsOwn) {
  const std::string lent = "lent bytes, read in place";
  BlockBuffer buffer = BlockBuffer::Borrow(MemRange(lent.data(), lent.size()));
  ASSERT_TRUE(buffer.IsAllocated());
  EXPECT_TRUE(buffer.IsBorrowed());
  // The cast selects the const overload of Data(), so the check is a pure read access and compares
  // the address of the lent bytes themselves.
  EXPECT_EQ(static_cast<const BlockBuffer&>(buffer).Data(), lent.data());
  EXPECT_EQ(buffer.Size(), lent.size());
  EXPECT_EQ(buffer.GetAuxBuffer().Size(), 1024u);
  EXPECT_TRUE(AllZero(buffer.GetAuxBuffer().Data(), 1024));

  // The aux area is the buffer's own: attributes go there, the lent bytes
  // stay as they are and stay borrowed, and the header records the raw size
  // an owned buffer of those bytes has.
  Block borrowed(3, std::move(buffer));
  EXPECT_TRUE(borrowed.buffer.IsBorrowed());
  EXPECT_EQ(static_cast<const BlockBuffer&>(borrowed.buffer).Data(), lent.data());
  borrowed.WriteAuxAttributes({{"keep", "me"}});
  EXPECT_TRUE(borrowed.buffer.IsBorrowed());
  EXPECT_EQ(lent, "lent bytes, read in place");
  Block owned(3, BlockBuffer(lent));
  owned.WriteAuxAttributes({{"keep", "me"}});
  EXPECT_EQ(borrowed.buffer, owned.buffer);
  EXPECT_EQ(std::string(borrowed.buffer.GetAuxBuffer().Data(), 1024),
            std::string(owned.buffer.GetAuxBuffer().Data(), 1024));

  // A copy owns its bytes; the original stays borrowed.
  const BlockBuffer copy(borrowed.buffer);
  EXPECT_FALSE(copy.IsBorrowed());
  EXPECT_NE(copy.Data(), lent.data());
  EXPECT_EQ(copy, borrowed.buffer);
  EXPECT_TRUE(borrowed.buffer.IsBorrowed());

  // There is no raw view of borrowed bytes to read.
  const BlockBuffer& constant = borrowed.buffer;
  // Borrowed data does not lie behind the aux area, so no contiguous raw view exists. The const
  // accessor cannot take a copy to make one and throws; the non-const accessor takes the copy, as
  // the "raw view" case of the next test expects.
  EXPECT_EQ(MessageOf<AssertionFailedException>([&] { static_cast<void>(constant.GetRawBuffer()); }),
            "A borrowed block buffer has no raw view");

  // Borrowing an empty range gives an unallocated buffer, not an error. The size limit holds for
  // lent bytes too: 4097 is one over.
  EXPECT_FALSE(BlockBuffer::Borrow(MemRange()).IsAllocated());
  const std::string large(4097, 'l');
  EXPECT_EQ(MessageOf<InvalidArgumentException>([&] { BlockBuffer::Borrow(MemRange(large.data(), large.size())); }),
            "Requested size is larger than the block data size");
}

// Every way to change a buffer's data, or to reach its raw view, first
// copies borrowed bytes into the buffer's own storage: the lender's bytes are
// never written, and what the buffer holds afterwards is what an owned buffer
// of the same bytes holds after the same change.
TEST_F(BlockBufferTest, EveryChangeOfABorrowedBufferFirstTakesACopyAndLeavesTheLentBytesAlone) {
  struct Change {
    const char* name;
    std::function<void(BlockBuffer&)> apply;
  };
  // The lent text has 20 bytes. "copy inside" stays within them, while "copy beyond the end"
  // writes at 40 and so makes 42 bytes with a gap from 20 to 39. Index 1024 of the raw view is the
  // first data byte, and the last entry leaves 12 data bytes.
  const std::vector<Change> changes = {
      {"Own", [](BlockBuffer& b) { b.Own(); }},
      {"raw view", [](BlockBuffer& b) { b.GetRawBuffer().Data()[1024] = 'R'; }},
      {"copy inside", [](BlockBuffer& b) { b.Copy(MemRange("XY", 2), 3); }},
      {"copy beyond the end", [](BlockBuffer& b) { b.Copy(MemRange("XY", 2), 40); }},
      {"fill", [](BlockBuffer& b) { b.Fill('F', 2, 4); }},
      {"at", [](BlockBuffer& b) { *b.At(5) = 'A'; }},
      {"zero", [](BlockBuffer& b) { b.ZeroData(1, 3); }},
      {"shrink", [](BlockBuffer& b) { b.Resize(4); }},
      {"grow", [](BlockBuffer& b) { b.Resize(30); }},
      {"set size", [](BlockBuffer& b) { b.SetBufferSize(8); }},
      {"raw size", [](BlockBuffer& b) { b.AllocateRawBuffer(1024 + 12); }},
  };
  const std::string original = "0123456789abcdefghij";
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    // Each change gets a fresh lender, because the end of the round overwrites it.
    std::string lent = original;
    BlockBuffer borrowed = BlockBuffer::Borrow(MemRange(lent.data(), lent.size()));
    // Both buffers start with 'x' as first aux byte and zeros after it, so a copy that lost the
    // aux area would show.
    borrowed.ResetAuxBuffer().Data()[0] = 'x';
    BlockBuffer owned(MemRange(original.data(), original.size()), MemRange("x", 1));
    change.apply(borrowed);
    change.apply(owned);
    EXPECT_EQ(lent, original);
    // This has to be asked before the next check, whose non-const GetRawBuffer() would itself turn
    // a borrowed buffer into an owned one.
    EXPECT_FALSE(borrowed.IsBorrowed());
    EXPECT_EQ(borrowed.Data(), borrowed.GetRawBuffer().Data() + 1024);
    EXPECT_EQ(std::string(borrowed.Data(), borrowed.Size()), std::string(owned.Data(), owned.Size()));
    EXPECT_EQ(borrowed, owned);
    // Owned, it no longer follows the lender.
    lent.assign(lent.size(), '#');
    EXPECT_EQ(std::string(borrowed.Data(), borrowed.Size()), std::string(owned.Data(), owned.Size()));
  }
}

TEST_F(BlockBufferTest, AMovedBorrowedBufferStaysBorrowedAndGivesItsAuxStorageBack) {
  const uint32_t inUse = BlockBuffer::InUseCount();
  const std::string lent(100, 'b');
  {
    BlockBuffer first = BlockBuffer::Borrow(MemRange(lent.data(), lent.size()));
    // A borrowed buffer counts as one in use, since its aux area needs pooled storage although its
    // data does not.
    EXPECT_EQ(BlockBuffer::InUseCount(), inUse + 1);
    BlockBuffer second(std::move(first));
    EXPECT_FALSE(first.IsAllocated());
    EXPECT_TRUE(second.IsBorrowed());
    EXPECT_EQ(static_cast<const BlockBuffer&>(second).Data(), lent.data());
    BlockBuffer third;
    // Move assignment carries the borrowed state and the lent address along. Three buffer objects
    // have existed by now, but only one storage is in use.
    third = std::move(second);
    EXPECT_TRUE(third.IsBorrowed());
    EXPECT_EQ(static_cast<const BlockBuffer&>(third).Data(), lent.data());
    EXPECT_EQ(third.Size(), 100u);
    EXPECT_EQ(BlockBuffer::InUseCount(), inUse + 1);
    // Replaced, as the crypto store replaces it by its cipher text.
    third = BlockBuffer(std::string("cipher"));
    // The assignment gives back the aux storage of the borrowed buffer and keeps that of the new
    // one, so the count is again one above the baseline.
    EXPECT_FALSE(third.IsBorrowed());
    EXPECT_EQ(BlockBuffer::InUseCount(), inUse + 1);
  }
  EXPECT_EQ(BlockBuffer::InUseCount(), inUse);
  EXPECT_EQ(lent, std::string(100, 'b'));
}

TEST_F(BlockBufferTest, ReleasedStorageIsHandedOutAgainLastFirst) {
  const uint32_t inUse = BlockBuffer::InUseCount();
  const char* first = nullptr;
  const char* second = nullptr;
  {
    BlockBuffer a(1);
    BlockBuffer b(1);
    first = a.GetRawBuffer().Data();
    second = b.GetRawBuffer().Data();
    EXPECT_EQ(BlockBuffer::InUseCount(), inUse + 2);
  }  // b is released first, then a
  EXPECT_EQ(BlockBuffer::InUseCount(), inUse);
  // Locals are destroyed in reverse order, so the storage of the first buffer comes back last and
  // is on top for the next taker.
  EXPECT_EQ(BlockBuffer::IdleCount(), 2u);
  BlockBuffer c(1);
  EXPECT_EQ(c.GetRawBuffer().Data(), first);
  BlockBuffer d(1);
  EXPECT_EQ(d.GetRawBuffer().Data(), second);
  EXPECT_EQ(BlockBuffer::IdleCount(), 0u);
  BlockBuffer never;
  // Releasing a buffer that never had storage changes no counter: the two in use are those of c
  // and d.
  never.Release();
  EXPECT_EQ(BlockBuffer::InUseCount(), inUse + 2);
}

// Threads take and give back storage at once: no storage is ever handed to
// two holders (each holder's mark would be overwritten), and the counters
// come back to where they were.
TEST_F(BlockBufferTest, ThreadsNeverShareStorage) {
  const uint32_t inUse = BlockBuffer::InUseCount();
  constexpr int kThreads = 8;
  constexpr int kRounds = 3000;
  std::atomic<int> clashes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &clashes] {
      std::vector<BlockBuffer> held;
      for (int round = 0; round < kRounds; ++round) {
        // Holds between 1 and 5 buffers, varying by round and thread so that takes and releases
        // interleave differently. For t = 2 and round = 3 it is 1 + 23 % 5 = 4.
        const int count = 1 + (round * 7 + t) % 5;
        for (int i = 0; i < count; ++i) {
          BlockBuffer& buffer = held.emplace_back(64);
          // Marks the whole raw view, 1088 bytes, with a letter of the thread's own, 'A' to 'H'.
          // Growth of the vector moves the buffers, so the marked storage stays in place.
          std::memset(buffer.GetRawBuffer().Data(), 'A' + t, 1024 + 64);
        }
        for (const BlockBuffer& buffer : held) {
          const char* raw = buffer.GetRawBuffer().Data();
          // Looks at the first aux byte and the last data byte, after all buffers of the round
          // were marked.
          if (raw[0] != 'A' + t || raw[1024 + 63] != 'A' + t) {
            ++clashes;
          }
        }
        held.clear();
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(clashes.load(), 0);
  EXPECT_EQ(BlockBuffer::InUseCount(), inUse);
  EXPECT_GT(BlockBuffer::IdleCount(), 0u);
  // At most 5 buffers in each of 8 threads are held at once, so reuse should never create more
  // than 40 storages.
  EXPECT_LE(BlockBuffer::IdleCount(), uint32_t{kThreads * 5});
}

// Far more storage than a thread keeps near at hand comes back, all of it
// counted idle meanwhile, in the reverse order of its release.
TEST_F(BlockBufferTest, ManyReleasesInOneThreadComeBackLastFirstAndAllCounted) {
  constexpr size_t kCount = 70;
  const uint32_t inUse = BlockBuffer::InUseCount();
  // These buffers are unallocated until SetBufferSize gives them storage, so the vector alone does
  // not change the in-use count.
  std::vector<BlockBuffer> held(kCount);
  std::vector<const char*> released;
  for (BlockBuffer& buffer : held) {
    buffer.SetBufferSize(8);
  }
  EXPECT_EQ(BlockBuffer::InUseCount(), inUse + kCount);
  for (BlockBuffer& buffer : held) {
    // The address has to be noted before the release, after which the buffer has no storage.
    released.push_back(buffer.GetRawBuffer().Data());
    buffer.Release();
  }
  EXPECT_EQ(BlockBuffer::InUseCount(), inUse);
  EXPECT_EQ(BlockBuffer::IdleCount(), kCount);
  for (size_t i = 0; i < kCount; ++i) {
    held[i].SetBufferSize(8);
    // With 70 releases, the first buffer gets released[69] and the last gets released[0].
    EXPECT_EQ(held[i].GetRawBuffer().Data(), released[kCount - 1 - i]) << i;
  }
  EXPECT_EQ(BlockBuffer::IdleCount(), 0u);
  EXPECT_EQ(BlockBuffer::InUseCount(), inUse + kCount);
}

// Storage a live thread gave back is counted idle and freed by a drain; what
// a thread leaves when it ends goes to the others.
TEST_F(BlockBufferTest, AThreadsIdleStorageIsCountedDrainedAndPassedOnWhenItEnds) {
  const uint32_t inUse = BlockBuffer::InUseCount();
  // The four promises run both threads in lockstep, so each count is read while the worker waits.
  // They also order the worker's writes to the address list before the reads here.
  std::promise<void> released;
  std::promise<void> drained;
  std::promise<void> releasedAgain;
  std::promise<void> finish;
  std::vector<const char*> left;
  std::thread worker([&] {
    {
      std::vector<BlockBuffer> buffers(3);
      for (BlockBuffer& buffer : buffers) {
        buffer.SetBufferSize(8);
      }
    }
    released.set_value();
    drained.get_future().wait();
    {
      std::vector<BlockBuffer> buffers(2);
      for (BlockBuffer& buffer : buffers) {
        buffer.SetBufferSize(8);
        left.push_back(buffer.GetRawBuffer().Data());
      }
    }
    releasedAgain.set_value();
    finish.get_future().wait();
  });
  released.get_future().wait();
  // The worker is still alive and waiting, so storage idle in another thread must be part of the
  // count.
  EXPECT_EQ(BlockBuffer::IdleCount(), 3u);
  EXPECT_EQ(BlockBuffer::InUseCount(), inUse);
  // The drain comes from this thread but has to free what the worker gave back.
  BlockBuffer::ReleasePooledBuffers();
  EXPECT_EQ(BlockBuffer::IdleCount(), 0u);
  // The drain also resets the block data size.
  BlockBuffer::SetBlockDataSize(4096);
  // The worker may go on only now: without a block data size its request for 8 bytes would be
  // refused.
  drained.set_value();
  releasedAgain.get_future().wait();
  EXPECT_EQ(BlockBuffer::IdleCount(), 2u);
  finish.set_value();
  worker.join();
  // The end of the thread neither frees its two idle storages nor counts them twice.
  EXPECT_EQ(BlockBuffer::IdleCount(), 2u);
  BlockBuffer taken(8);
  // Either address will do, as the order in which an ended thread's storage is passed on is not
  // fixed here.
  EXPECT_TRUE(taken.GetRawBuffer().Data() == left[0] || taken.GetRawBuffer().Data() == left[1]);
  EXPECT_EQ(BlockBuffer::IdleCount(), 1u);
}

// Buffers that one thread takes and another gives back, as a pipeline's
// stages do, leave the in-use count where it was.
TEST_F(BlockBufferTest, BuffersHandedToAnotherThreadAreCountedOnce) {
  const uint32_t inUse = BlockBuffer::InUseCount();
  constexpr size_t kCount = 300;
  std::vector<BlockBuffer> made(kCount);
  std::thread producer([&] {
    for (BlockBuffer& buffer : made) {
      buffer.SetBufferSize(8);
    }
  });
  producer.join();
  // The producer has ended, yet its buffers still count as in use: the count follows the buffers,
  // not the thread that took them.
  EXPECT_EQ(BlockBuffer::InUseCount(), inUse + kCount);
  std::thread consumer([&] { made.clear(); });
  consumer.join();
  EXPECT_EQ(BlockBuffer::InUseCount(), inUse);
  // All 300 storages were given back by a thread that took none of them and has ended since, and
  // they are still counted idle.
  EXPECT_EQ(BlockBuffer::IdleCount(), kCount);
}

TEST_F(BlockBufferTest, WarnsAtEveryTwoThousandBuffersInUse) {
  LogCapture capture;
  std::vector<BlockBuffer> buffers;
  const uint32_t start = BlockBuffer::InUseCount();
  // The second multiple of 2000 above the start, so that two warnings are due. A start of 10 gives
  // (0 + 2) * 2000 = 4000, with warnings at 2000 and 4000.
  const uint32_t target = (start / 2000 + 2) * 2000;
  buffers.reserve(target - start + 1);
  // Goes one past the target to show that only the multiple itself warns, not its neighbours.
  // Buffers of size 0 suffice, since each still takes storage for its aux area.
  while (BlockBuffer::InUseCount() < target + 1) {
    buffers.emplace_back(0);
  }
  const std::string text = "Too many buffers allocated: ";
  EXPECT_EQ(capture.Count(text + std::to_string(target)), 1) << capture.Joined();
  EXPECT_EQ(capture.Count(text + std::to_string(target - 2000)), 1);
  EXPECT_EQ(capture.Count(text + std::to_string(target - 1)), 0);
  EXPECT_EQ(capture.Count(text + std::to_string(target + 1)), 0);
  // The difference of the two quotients is the number of multiples passed; from 10 to 4000 it is 2
  // - 0 = 2.
  EXPECT_EQ(capture.Count(text), static_cast<int>(target / 2000 - start / 2000));
}

TEST(ExtendedObjectIdTest, TextNilAndReference) {
  const FileId file(5, 3);
  std::ostringstream live;
  live << ExtendedObjectId(file);
  EXPECT_EQ(live.str(), "(" + file.ToString() + ")");
  std::ostringstream snap;
  snap << ExtendedObjectId(file, 12);
  EXPECT_EQ(snap.str(), "(" + file.ToString() + ", snap12)");
  EXPECT_TRUE(ExtendedObjectId().IsNil());
  // A snapshot number alone makes the id not nil, even when the file id is nil.
  EXPECT_FALSE(ExtendedObjectId(FileId(), 12).IsNil());
  // An id with a snapshot number does not refer to the live file, even if the file ids are equal.
  EXPECT_FALSE(ExtendedObjectId(FileId(), 12).RefersTo(FileId()));
  EXPECT_TRUE(ExtendedObjectId(file).RefersTo(file));
  EXPECT_FALSE(ExtendedObjectId(file, 1).RefersTo(file));
}

// Each kelsum client of a process holds the block size while it runs: one
// that stops leaves the size to the others, the last one lets go of it, and
// a client of another size is refused while others run.
TEST_F(BlockBufferTest, HoldersShareTheBlockDataSizeUntilTheLastLetsGo) {
  // Drops the size that SetUp set, so the test begins without one.
  BlockBuffer::ReleasePooledBuffers();
  BlockBuffer::HoldBlockDataSize(8192);
  BlockBuffer::HoldBlockDataSize(8192);
  // The refused hold must not count as a holder: the two real ones alone bring the size back to 0
  // below.
  EXPECT_EQ(MessageOf<InvalidStateException>([] { BlockBuffer::HoldBlockDataSize(4096); }),
            "Another kelsum of this process runs with another block size");
  EXPECT_EQ(BlockBuffer::BlockDataSize(), 8192u);
  // A client that never held leaves the holders be.
  BlockBuffer::LetGoOfBlockDataSize(false);
  EXPECT_EQ(BlockBuffer::BlockDataSize(), 8192u);
  BlockBuffer::LetGoOfBlockDataSize(true);
  EXPECT_EQ(BlockBuffer::BlockDataSize(), 8192u);
  {
    // One holder is left, so a buffer of the full size can still be made. Its storage goes idle at
    // the end of the scope.
    BlockBuffer stillWorking(8192);
    EXPECT_EQ(stillWorking.Size(), 8192u);
  }
  // The last holder's release resets the size and also frees the idle storage, including the one
  // just given back.
  BlockBuffer::LetGoOfBlockDataSize(true);
  EXPECT_EQ(BlockBuffer::BlockDataSize(), 0u);
  EXPECT_EQ(BlockBuffer::IdleCount(), 0u);
  // With nobody holding, any size is taken.
  BlockBuffer::HoldBlockDataSize(4096);
  EXPECT_EQ(BlockBuffer::BlockDataSize(), 4096u);
  BlockBuffer::LetGoOfBlockDataSize(true);
  EXPECT_EQ(BlockBuffer::BlockDataSize(), 0u);
}

}  // namespace
}  // namespace BlockStore
