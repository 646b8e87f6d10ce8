// The memory block cache, the memory-cache stage on a file store actor and
// its statistics route.
#include <future>
#include <memory>
#include <sstream>
#include <string>

#include <Poco/JSON/Object.h>
#include <boost/numeric/conversion/cast.hpp>
#include <Poco/JSON/Parser.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "BlockStore/Pipeline/MemCache/BlockMemCache.h"
#include "BlockStore/Pipeline/MemCache/MemCacheRest.h"
#include "LogCapture.h"
#include "Rest/RestfulService.h"
#include "RestCall.h"
#include "unit/BlockPipeline/FileStoreFixture.h"
#include "TestDeadline.h"

namespace PipelineTest {
namespace {

using BlockStore::Block;
using BlockStore::BlockMemCache;
using BlockStore::ExtendedObjectId;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// These tests check the memory cache at three levels: the cache object called directly, the cache
// inside the file store's chain, and its counters read over HTTP. At the upper levels a read goes
// from the test thread to the file store actor, and what memory cannot serve goes on to the bottom
// stage, which records each request. A test therefore warms the cache, notes the bottom stage's
// request count and reads again: an unchanged count means memory served the read. The counters
// give a second view of the same traffic. Tests that need a running cache must start it first,
// with Start or Enable.
const FileId kFile(21, 2);
const FileId kOther(22, 2);

class BlockMemCacheTest : public ::testing::Test {
 protected:
  // The block size is a process-wide setting and has to stand before a budget in bytes is turned
  // into blocks.
  BlockMemCacheTest() { BlockStore::BlockBuffer::SetBlockDataSize(kBlockSize); }

  const Block* Put(const ExtendedObjectId& id, uint32_t index) {
    return cache_.Put(id, index, MakeDataBlock(index, 100, true));
  }
  // Probing goes through Get, so it is itself a use: each block found gains a hit and becomes the
  // newest, which leaves the highest index found as the most recently used. Later steps of a test
  // have to reckon with that.
  std::vector<uint32_t> Cached(const ExtendedObjectId& id, uint32_t end) {
    std::vector<uint32_t> found;
    for (uint32_t index = 0; index < end; ++index) {
      if (cache_.Get(id, index) != nullptr) {
        found.push_back(index);
      }
    }
    return found;
  }

  BlockMemCache cache_;
};

TEST_F(BlockMemCacheTest, BudgetInBytesBecomesBlocksRoundedUp) {
  // With blocks of 65536 bytes, 65536 bytes make one block and 65537 already make two; a budget of
  // zero leaves the cache stopped.
  const std::vector<std::pair<uint64_t, uint32_t>> cases = {
      {0, 0}, {1, 1}, {kBlockSize, 1}, {kBlockSize + 1, 2}, {64 * kBlockSize, 64}};
  for (const auto& [bytes, capacity] : cases) {
    SCOPED_TRACE(bytes);
    // Start throws on a running cache, so each round stops it first; stopping one that never ran
    // is allowed.
    cache_.Stop();
    cache_.Start(bytes);
    EXPECT_EQ(cache_.Capacity(), capacity);
    EXPECT_EQ(cache_.IsRunning(), capacity != 0);
  }
  // The last case left the cache running with 64 blocks, and the refused start must not change
  // that.
  EXPECT_THROW(cache_.Start(1), InvalidStateException);
  EXPECT_EQ(cache_.Capacity(), 64u);
  cache_.Stop();
  // This budget rounds up to 2^32 + 1 blocks, more than a 32-bit count holds. The conversion
  // throws instead of wrapping round to a tiny cache, and the cache stays stopped.
  EXPECT_THROW(cache_.Start((uint64_t{1} << 32) * kBlockSize + 1), boost::numeric::positive_overflow);
  EXPECT_FALSE(cache_.IsRunning());
}

TEST_F(BlockMemCacheTest, StoppedCacheKeepsNothingAndLeavesTheBlockWithItsOwner) {
  Block block = MakeDataBlock(1, 100, true);
  // std::move is only a cast: the buffer leaves the caller only if the cache really takes it. The
  // size check below shows that a refused block still has its 100 bytes.
  EXPECT_EQ(cache_.Put(ExtendedObjectId(kFile), 1, std::move(block)), nullptr);
  EXPECT_EQ(block.buffer.Size(), 100u);
  EXPECT_EQ(cache_.Get(ExtendedObjectId(kFile), 1), nullptr);
}

TEST_F(BlockMemCacheTest, ASharedBlockOutlivesItsEntryUnchangedWhenStoredAgainOrDropped) {
  cache_.Start(2 * kBlockSize);
  const ExtendedObjectId id(kFile);
  cache_.Put(id, 1, MakeDataBlock(1, 100, true, 1));
  cache_.Put(id, 2, MakeDataBlock(2, 100, true, 2));
  std::shared_ptr<const Block> replaced;
  std::shared_ptr<const Block> dropped;
  // The last argument receives shared ownership of the very block the raw pointer names. The raw
  // pointer alone would not keep the block alive once the entry is replaced.
  const Block* seen = cache_.Get(id, 1, nullptr, &replaced);
  ASSERT_EQ(seen, replaced.get());
  ASSERT_NE(cache_.Get(id, 2, nullptr, &dropped), nullptr);
  const std::string before(replaced->buffer.Data(), replaced->buffer.Size());
  const std::string droppedBefore(dropped->buffer.Data(), dropped->buffer.Size());

  // Stored anew: the cache holds the new block, the reader still the old one.
  const Block* stored = cache_.Put(id, 1, MakeDataBlock(1, 60, true, 3));
  // The old block is still held here, so its address cannot have been reused: a different pointer
  // proves a new object, not an overwrite in place.
  EXPECT_NE(stored, replaced.get());
  EXPECT_EQ(stored->buffer.Size(), 60u);
  EXPECT_EQ(std::string(replaced->buffer.Data(), replaced->buffer.Size()), before);
  // Dropped, evicted or the cache stopped: the shared block stays whole.
  cache_.InvalidateAll();
  cache_.Stop();
  EXPECT_EQ(std::string(dropped->buffer.Data(), dropped->buffer.Size()), droppedBefore);
  EXPECT_EQ(dropped->index, 2u);
}

TEST_F(BlockMemCacheTest, LeastRecentlyUsedBlockGoesFirstAndHitsCountFromTheLastPut) {
  cache_.Start(2 * kBlockSize);
  const ExtendedObjectId id(kFile);
  Put(id, 1);
  Put(id, 2);
  // This use makes block 2 the oldest of the two, so storing block 3 evicts 2 and not 1.
  ASSERT_NE(cache_.Get(id, 1), nullptr);
  Put(id, 3);
  EXPECT_THAT(Cached(id, 5), ElementsAre(1, 3));

  int32_t hits = 0;
  cache_.Get(id, 3, &hits);
  cache_.Get(id, 3, &hits);
  EXPECT_EQ(hits, 3);  // one more from Cached
  // Storing the block again sets its count back to zero. The next Get counts itself and so reports
  // 1.
  Put(id, 3);
  cache_.Get(id, 3, &hits);
  EXPECT_EQ(hits, 1);
}

TEST_F(BlockMemCacheTest, EvictionFollowsUseAcrossInvalidationsAndBlocksStoredAgain) {
  cache_.Start(4 * kBlockSize);
  const ExtendedObjectId id(kFile);
  for (uint32_t index = 0; index < 4; ++index) {
    Put(id, index);
  }
  // Use, newest first: 3 2 1 0. One from the middle goes, one is used, one
  // stored again: 2 0 3.
  cache_.InvalidateBlocks(id, {1});
  ASSERT_NE(cache_.Get(id, 0), nullptr);
  const Block* again = Put(id, 2);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->index, 2u);
  // Filling up evicts the least recently used: 3, then 0.
  Put(id, 4);
  // Block 4 took the place the invalidation had freed, so nothing was evicted for it; block 5
  // pushes out 3 and block 6 pushes out 0.
  Put(id, 5);
  Put(id, 6);
  EXPECT_THAT(Cached(id, 8), ElementsAre(2, 4, 5, 6));
  // Emptied by an invalidation, the cache fills and evicts afresh.
  cache_.InvalidateFile(id);
  // Five blocks go into four places, so 14 pushes out 10, the oldest. Entries dropped before must
  // no longer count towards the capacity, or more than one block would be missing.
  for (uint32_t index = 10; index < 15; ++index) {
    Put(id, index);
  }
  EXPECT_THAT(Cached(id, 16), ElementsAre(11, 12, 13, 14));
}

TEST_F(BlockMemCacheTest, InvalidationsDropOnlyTheirObjectAndRange) {
  // The 30 blocks stored here fit well within 100, so a block that is missing later was
  // invalidated, not evicted.
  cache_.Start(100 * kBlockSize);
  const ExtendedObjectId live(kFile);
  // The same file under a snapshot number is a separate object to the cache.
  const ExtendedObjectId snapshot(kFile, 7);
  const ExtendedObjectId other(kOther);
  for (uint32_t index = 0; index < 10; ++index) {
    Put(live, index);
    Put(snapshot, index);
    Put(other, index);
  }
  // The end is exclusive: 5, 6 and 7 go, 8 stays.
  cache_.InvalidateRange(live, {5, 8});
  EXPECT_THAT(Cached(live, 10), ElementsAre(0, 1, 2, 3, 4, 8, 9));
  // Block 42 was never cached; naming it is harmless.
  cache_.InvalidateBlocks(live, {0, 9, 42});
  EXPECT_THAT(Cached(live, 10), ElementsAre(1, 2, 3, 4, 8));
  cache_.InvalidateFile(live);
  EXPECT_TRUE(Cached(live, 10).empty());
  EXPECT_EQ(Cached(snapshot, 10).size(), 10u);
  EXPECT_EQ(Cached(other, 10).size(), 10u);
  cache_.InvalidateAll();
  EXPECT_TRUE(Cached(other, 10).empty());
  // Dropping everything empties the cache but does not stop it: the capacity stays and new blocks
  // are accepted.
  EXPECT_EQ(cache_.Capacity(), 100u);
  EXPECT_NE(Put(other, 1), nullptr);
}

class MemCacheStoreTest : public FileStoreFixture {
 protected:
  // Both settings go to the file store in one call on its actor. The default budget is 64 blocks,
  // or 4 MiB.
  void Enable(uint64_t bytes = 64 * kBlockSize, bool prefetch = true) {
    ApplySettings({Config::Setting("FileStore.MemCacheSize", bytes),
                   Config::Setting("FileStore.MemCachePrefetch", uint32_t{prefetch ? 1u : 0u})});
  }
  // The interval is half-open, so Plain(1, 4) asks for blocks 1, 2 and 3. The read takes a pointer
  // to the request and fills in its blockSources, so callers need a named request that outlives
  // the call.
  BlockStore::GetRequest Plain(uint32_t first, uint32_t end) {
    BlockStore::GetRequest request = MakeGet(kFile, first, end);
    // Client reads are not the prefetchers' concern here.
    request.flags = BlockStore::GetRequest::kPartialBlockForWrite;
    return request;
  }
};

TEST_F(MemCacheStoreTest, ReadUsesOnlyTheCachedHeadAndKeepsWhatItFetched) {
  Enable();
  StoreBelow(kFile, 4);
  BlockStore::GetRequest warm1 = Plain(1, 2);
  Read(&warm1);
  BlockStore::GetRequest warm3 = Plain(3, 4);
  Read(&warm3);
  // Blocks 1 and 3 are now in memory and 2 is a gap. Only the unbroken run from the start of a
  // read counts as cached, so the next read takes 1 from memory and fetches 2 and 3 together,
  // although 3 is there.
  const size_t before = bottomState_->GetCount();

  BlockStore::GetRequest read = Plain(1, 4);
  const std::vector<Block> blocks = Read(&read);
  ASSERT_EQ(blocks.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(DataOf(blocks[i]), DataOf(MakeDataBlock(i + 1, 1000, true)));
  }
  const auto gets = bottomState_->Gets();
  ASSERT_EQ(gets.size(), before + 1);
  EXPECT_EQ(gets.back().interval, (BlockStore::BlockInterval{2, 4}));
  // A 1 marks a block from memory; the zeros were appended by the bottom stage.
  EXPECT_THAT(read.blockSources, ElementsAre(1, 0, 0));

  // Everything is in memory now: nothing goes below.
  BlockStore::GetRequest again = Plain(1, 4);
  EXPECT_EQ(Read(&again).size(), 3u);
  EXPECT_EQ(bottomState_->GetCount(), before + 1);
  EXPECT_THAT(again.blockSources, ElementsAre(1, 1, 1));
  const BlockStore::MemCachePerformance counters = MemCounters();
  // Hits are 1 from the mixed read and 3 from the repeat. Misses are 1 + 1 from warming and 2 from
  // the mixed read, and each of those was stored, block 3 twice. Bytes count whole blocks,
  // although each holds only 1000.
  EXPECT_EQ(counters.hitBlocks, 4u);
  EXPECT_EQ(counters.missBlocks, 4u);
  EXPECT_EQ(counters.memCachePuts, 4u);
  EXPECT_EQ(counters.hitBytes, 4 * kBlockSize);
}

TEST_F(MemCacheStoreTest, OverlappingReadWaitsForTheFetchAndIsServedFromMemory) {
  Enable();
  StoreBelow(kFile, 8);
  bottomState_->Hold();
  BlockStore::GetRequest first = Plain(0, 8);
  BlockStore::GetRequest second = Plain(2, 6);
  // Both reads are queued on the file store before the probe behind them:
  // when it returns, the first is parked below and the second on the lock.
  auto firstDone = MakeExternalCall(0, fileStore_, &BlockStore::BlockStoreBase::Get, &first);
  auto secondDone = MakeExternalCall(0, fileStore_, &BlockStore::BlockStoreBase::Get, &second);
  CallExternal(0, fileStore_, &BlockStore::MemCacheControl::GetPerformance);
  CallExternal(0, bottom_, &BottomControl::ReleaseHeld);
  EXPECT_EQ(firstDone.get().size(), 8u);
  const std::vector<Block> blocks = secondDone.get();
  ASSERT_EQ(blocks.size(), 4u);
  EXPECT_EQ(DataOf(blocks[0]), DataOf(MakeDataBlock(2, 1000, true)));
  // The second read found its four blocks in memory once it had the lock, so they count as hits
  // after the lock and not as further misses: 8 misses, not 12.
  EXPECT_EQ(bottomState_->GetCount(), 1u);
  const BlockStore::MemCachePerformance counters = MemCounters();
  EXPECT_EQ(counters.missBlocks, 8u);
  EXPECT_EQ(counters.hitAfterLock, 4u);
  EXPECT_EQ(counters.missAfterLock, 0u);
}

TEST_F(MemCacheStoreTest, WriteKeepsOnlyItsLastBlockAsWritten) {
  Enable();
  StoreBelow(kFile, 6);
  BlockStore::GetRequest warm = Plain(0, 6);
  Read(&warm);
  BlockStore::PutRequest put = MakePut(
      kFile, {MakeDataBlock(3, 200, false, 9), MakeDataBlock(4, 200, false, 9), MakeDataBlock(5, 200, false, 9)},
      {});
  CallExternal(0, fileStore_, &BlockStore::BlockStoreBase::Put, &put);
  // Taken before the reads below, because fetching blocks 3 and 4 again stores them and raises the
  // count. Warming stored 6 blocks and the write one, which makes 7.
  const uint64_t puts = MemCounters().memCachePuts;
  const size_t before = bottomState_->GetCount();
  BlockStore::GetRequest read = Plain(5, 6);
  EXPECT_EQ(DataOf(Read(&read).at(0)), DataOf(MakeDataBlock(5, 200, false, 9)));
  EXPECT_EQ(bottomState_->GetCount(), before);
  // The warmed copies of 3 and 4 are stale after the write, so they must be gone: both come from
  // below in a single request.
  BlockStore::GetRequest dropped = Plain(3, 5);
  Read(&dropped);
  EXPECT_EQ(bottomState_->GetCount(), before + 1);
  EXPECT_EQ(puts, 7u);
}

// Another node's change of a file drops the memory cache's blocks of it. A
// read or a write whose call below is out meanwhile comes back with the
// block as it was before the change: that copy is not kept, and the next
// read takes the block from below as it is now.
TEST_F(MemCacheStoreTest, ABlockAReadOrAWriteBringsBackWhileItsFileIsDroppedIsNotKept) {
  Enable();
  for (const bool write : {false, true}) {
    SCOPED_TRACE(write ? "a write" : "a read");
    // Each round has its own file, so a block cached in the first cannot serve the second.
    const FileId file(write ? 91 : 90, 1);
    StoreBelow(file, 1);
    std::future<void> call;
    BlockStore::GetRequest read = MakeGet(file, 0, 1);
    read.flags = BlockStore::GetRequest::kPartialBlockForWrite;
    BlockStore::PutRequest put = MakePut(file, {MakeDataBlock(0, 1000, false, 5)}, {});
    if (write) {
      bottomState_->HoldPuts();
      // The call blocks its caller while it is parked below, so it needs a thread of its own; the
      // test thread has to stay free to drop the file and release the call.
      call = std::async(std::launch::async,
                        [&] { CallExternal(0, fileStore_, &BlockStore::BlockStoreBase::Put, &put); });
      // The drop must come only after the call has reached the bottom stage. The held counters are
      // never lowered, and 1 is right because each kind is held once in this test.
      ASSERT_TRUE(test_support::PollFor([&] { return bottomState_->HeldPuts() == 1; }));
    } else {
      bottomState_->Hold();
      call = std::async(std::launch::async, [&] { Read(&read); });
      ASSERT_TRUE(test_support::PollFor([&] { return bottomState_->HeldGets() == 1; }));
    }
    CallExternal(0, fileStore_, &FileStoreProbe::DropCachedFiles, VecINodeIds{file});
    CallExternal(0, bottom_, &BottomControl::ReleaseHeld);
    ASSERT_EQ(call.wait_for(test_support::kDeadline), std::future_status::ready);
    call.get();
    // The new content uses seed 7, so a wrongly kept copy shows: the read would have brought back
    // the compressible text, the write its seed 5 data.
    bottomState_->Store(file, MakeDataBlock(0, 1000, false, 7));
    BlockStore::GetRequest after = MakeGet(file, 0, 1);
    after.flags = BlockStore::GetRequest::kPartialBlockForWrite;
    EXPECT_EQ(DataOf(Read(&after).at(0)), DataOf(MakeDataBlock(0, 1000, false, 7)))
        << "the block of before the drop was kept";
  }
}

TEST_F(MemCacheStoreTest, TruncateAndDeleteDropTheirBlocksButNotSnapshots) {
  Enable();
  const FileId id = kFile;
  StoreBelow(id, 10);
  // The bottom stage looks blocks up by file alone, so the same stored blocks warm both the live
  // file and snapshot 5. The 20 entries fit in the cache's 64.
  for (uint32_t snapshot : {BlockStore::ExtendedObjectId::kNoSnapshot, 5u}) {
    BlockStore::GetRequest warm = Plain(0, 10);
    warm.id.snapshotId = snapshot;
    Read(&warm);
  }
  BlockStore::TruncateRequest truncate;
  truncate.id = BlockStore::ExtendedObjectId(id);
  // The request carries the new last block, number 7. Cached blocks from 7 on must go, while 0 to
  // 6 remain valid.
  truncate.blocks.push_back(MakeDataBlock(7, 10, true));
  CallExternal(0, fileStore_, &BlockStore::BlockStoreBase::Truncate, &truncate);
  size_t before = bottomState_->GetCount();
  BlockStore::GetRequest kept = Plain(0, 7);
  Read(&kept);
  EXPECT_EQ(bottomState_->GetCount(), before);
  BlockStore::GetRequest gone = Plain(7, 8);
  Read(&gone);
  EXPECT_EQ(bottomState_->GetCount(), before + 1);

  CallExternal(0, fileStore_, &BlockStore::BlockStoreBase::Delete, id);
  // Counted anew, since the read of block 7 went below.
  before = bottomState_->GetCount();
  BlockStore::GetRequest snapshot = Plain(0, 10);
  snapshot.id.snapshotId = 5;
  Read(&snapshot);
  EXPECT_EQ(bottomState_->GetCount(), before);
  // The bottom stage only records a delete and keeps its blocks; what is tested is that the read
  // reaches it at all.
  BlockStore::GetRequest deleted = Plain(0, 1);
  Read(&deleted);
  EXPECT_EQ(bottomState_->GetCount(), before + 1);

  BlockStore::TruncateRequest empty;
  empty.id = BlockStore::ExtendedObjectId(id);
  // A truncate has to carry a last block. The failed assertion is raised on the actor and reaches
  // the test thread through the call.
  EXPECT_THROW(CallExternal(0, fileStore_, &BlockStore::BlockStoreBase::Truncate, &empty), AssertionFailedException);
}

TEST_F(MemCacheStoreTest, PrefetchWithoutMemoryPrefetchOnlyLoadsTheStagesBelow) {
  Enable(64 * kBlockSize, /*prefetch=*/false);
  StoreBelow(kFile, 2);
  BlockStore::GetRequest prefetch = MakeGet(kFile, 0, 2);
  prefetch.flags = BlockStore::GetRequest::kPrefetch;
  EXPECT_TRUE(Read(&prefetch).empty());
  const auto gets = bottomState_->Gets();
  ASSERT_EQ(gets.size(), 1u);
  // The fetch-only flag makes the stage below load the blocks without returning them, so nothing
  // arrives that memory could keep.
  EXPECT_TRUE(BlockStore::HasFlag(gets[0], BlockStore::GetRequest::kFetchOnly));
  const BlockStore::MemCachePerformance counters = MemCounters();
  EXPECT_EQ(counters.memCachePuts + counters.prefetchBlocks + counters.hitBlocks, 0u);
}

TEST_F(MemCacheStoreTest, SizeSettingAndSwitchStartAndStopTheCache) {
  CapturedLog& log = CapturedLog::Instance();
  // The captured log is shared, so older lines are removed before waiting for new ones.
  log.Clear();
  Enable(64 * kBlockSize);
  ASSERT_TRUE(log.WaitFor("Activated 4MiB memory cache (64 pages).", test_support::kDeadline));
  ApplySettings({Config::Setting("FileStore.MemCacheSize", uint64_t{0})});
  ASSERT_TRUE(log.WaitFor("Memory cache disabled.", test_support::kDeadline));
  StoreBelow(kFile, 1);
  BlockStore::GetRequest read = Plain(0, 1);
  Read(&read);
  BlockStore::GetRequest again = Plain(0, 1);
  Read(&again);
  // With the cache off, the second read goes below just like the first.
  EXPECT_EQ(bottomState_->GetCount(), 2u);
  EXPECT_EQ(MemCounters().memCachePuts, 0u);
}

/// The route "memcache" of a real local REST service on 127.0.0.1.
class MemCacheRestTest : public MemCacheStoreTest {
 protected:
  // Port 0 lets the system pick a free port, which Get then asks the service for.
  MemCacheRestTest() : service_("127.0.0.1", 0, "RestfulService") {
    service_.RegisterHandler("memcache", std::make_shared<BlockStore::MemCacheRest>(fileStore_));
    service_.Start();
  }
  std::pair<int, std::string> Get(const std::string& path) {
    const RestCallTest::Reply reply = RestCallTest::Call(service_.GetPort(), "GET", "/memcache/" + path);
    return {reply.status, reply.body};
  }

  // As a member of the derived class, the service is destroyed before the base fixture stops the
  // actor system that its handler calls.
  RestfulService service_;
};

TEST_F(MemCacheRestTest, PerfListsTheThirteenCountersByName) {
  auto [status, body] = Get("perf");
  ASSERT_EQ(status, 200);
  const std::vector<std::string> names = {"hitAfterLock",
                                          "hitBlocks",
                                          "hitBytes",
                                          "memCachePuts",
                                          "missAfterLock",
                                          "missBlocks",
                                          "missBytes",
                                          "outstandingPrefetches",
                                          "outstandingPrefetchesFO",
                                          "prefHitAfterLock",
                                          "prefMissAfterLock",
                                          "prefetchBlocks",
                                          "prefetchBytes"};
  size_t position = 0;
  for (const std::string& name : names) {
    // Each search starts at the previous match, so the names must also appear in this order. The
    // closing quote keeps outstandingPrefetches from matching outstandingPrefetchesFO.
    const size_t found = body.find("\"" + name + "\": 0", position);
    ASSERT_NE(found, std::string::npos) << name << " in " << body;
    position = found;
  }

  Enable();
  StoreBelow(kFile, 3);
  BlockStore::GetRequest read = Plain(0, 3);
  Read(&read);
  std::tie(status, body) = Get("perf");
  const auto object = Poco::JSON::Parser().parse(body).extract<Poco::JSON::Object::Ptr>();
  EXPECT_EQ(object->size(), 13u);
  EXPECT_EQ(object->getValue<uint64_t>("missBlocks"), 3u);
  EXPECT_EQ(object->getValue<uint64_t>("missBytes"), 3 * kBlockSize);

  EXPECT_NE(Get("info").first, 200);
}

}  // namespace
}  // namespace PipelineTest
