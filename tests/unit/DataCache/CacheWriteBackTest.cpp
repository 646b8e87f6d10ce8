// The write-back of an opened cache to the real log store: when dirty pages
// go, how flushes wait for them, what happens to a page written or removed
// while its upload runs, how failures of the stage below are counted and
// retried, and that a failure of one block holds back the later blocks of
// its file.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "BlockStore/DataCache/CacheUpdater.h"
#include "BlockStore/Interface/LayoutMerging.h"
#include "Common/Exceptions.h"
#include "TestDeadline.h"
#include "ThrownBy.h"
#include "WriteBackFixture.h"

namespace {

using BlockStore::CacheStatistics;
using writeback_test::WriteBackFixture;

const FileId kFile(700, 3);
const FileId kOther(701, 3);

class CacheWriteBackTest : public WriteBackFixture {
 protected:
  /// Uploads handed out for the object's flush and not yet reported back.
  uint32_t PendingFlushUploads(const FileId& file) {
    uint32_t pending = 0;
    RunInActor([&] { pending = updater_->GetObjectFlushManager().GetPending(file); });
    return pending;
  }
  /// The message of the IoException a whole-cache flush fails with.
  std::string FlushFailure() {
    return ThrownBy<IoException>([this] { RunInActor([this] { cache_->FlushAll(); }); }).message;
  }
  static Backend::Options Held() {
    Backend::Options options;
    options.held = true;
    return options;
  }
  static Backend::Options MissingBucket() {
    Backend::Options options;
    options.missingBucket = true;
    return options;
  }
};

TEST_F(CacheWriteBackTest, DirtyPagesGoOnceTheUploadDelayHasPassed) {
  Start({}, /*uploadDelayMs=*/2000, /*intervalMs=*/500);
  const auto written = clock_.Elapsed();
  Write(kFile, 0, "first block", 11);

  // Passes come every 500 ms; the page goes with the first one at least
  // 2000 ms after the write, not before.
  std::chrono::milliseconds uploadedAfter{0};
  while (IsDirty(kFile, 0)) {
    ASSERT_TRUE(RunScheduledPass()) << "a pass that leaves dirty data asks for the next";
    const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Elapsed() - written);
    if (age < std::chrono::milliseconds(2000)) {
      ASSERT_TRUE(IsDirty(kFile, 0)) << "uploaded after " << age.count() << " ms";
      ASSERT_EQ(backend_->Writes(), 0u);
    }
    uploadedAfter = age;
    ASSERT_LE(age, std::chrono::milliseconds(2500));
  }
  EXPECT_GE(uploadedAfter, std::chrono::milliseconds(2000));
  EXPECT_EQ(backend_->Read(kFile, 1), (std::map<uint32_t, std::string>{{0, "first block"}}));
  ASSERT_EQ(recorder_.applied.size(), 1u);
  EXPECT_EQ(recorder_.applied[0].objectId, kFile);
  EXPECT_EQ(recorder_.applied[0].fileSize, 11u);
  EXPECT_EQ(DirtyBytes(), 0);
  EXPECT_EQ(Statistic(CacheStatistics::kTotalBackendWrites), 1u);
  EXPECT_EQ(Statistic(CacheStatistics::kTotalBytesWrittenBackend), BlockStore::BlockBuffer::kAuxBufferSize + 11);
  // Clean: the last pass asked for no other.
  EXPECT_FALSE(RunScheduledPass());
}

TEST_F(CacheWriteBackTest, AFlushWritesEveryDirtyPageWhateverItsAge) {
  Start({}, /*uploadDelayMs=*/3'600'000);
  Write(kFile, 0, "a0", 2);
  Write(kFile, 1, "a1", 4);
  Write(kOther, 0, "b0", 2);
  RunInActor([this] { cache_->FlushAll(); });
  EXPECT_EQ(DirtyBytes(), 0);
  EXPECT_EQ(backend_->Read(kFile, 2), (std::map<uint32_t, std::string>{{0, "a0"}, {1, "a1"}}));
  EXPECT_EQ(backend_->Read(kOther, 1), (std::map<uint32_t, std::string>{{0, "b0"}}));
  EXPECT_EQ(recorder_.applied.size(), 3u);
}

TEST_F(CacheWriteBackTest, AnObjectFlushReturnsOnceTheObjectIsClean) {
  Start({}, /*uploadDelayMs=*/3'600'000);
  Write(kFile, 0, "a0", 2);
  Write(kFile, 1, "a1", 4);
  recorder_.scheduledUpdates.clear();
  std::future<void> flushed = Begin([this] { cache_->Flush({kFile}); });
  Settle();
  ASSERT_NE(flushed.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "nothing was uploaded yet";
  ASSERT_EQ(recorder_.scheduledUpdates.size(), 1u);
  EXPECT_EQ(recorder_.scheduledUpdates[0].first, 0u) << "an object flush asks for an immediate pass";
  ASSERT_TRUE(RunScheduledPass());
  Settle();
  ASSERT_EQ(flushed.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  flushed.get();
  EXPECT_FALSE(IsDirty(kFile, 0));
  EXPECT_FALSE(IsDirty(kFile, 1));
  EXPECT_EQ(PendingFlushUploads(kFile), 0u);
}

TEST_F(CacheWriteBackTest, AnObjectFlushDuringAPassSendsItsPagesBesideTheUploadsInFlight) {
  Start(Held(), /*uploadDelayMs=*/3'600'000);
  const FileId files[] = {kFile, kOther, FileId(702, 3)};
  std::vector<std::future<void>> flushes;
  std::future<void> pass;
  for (size_t i = 0; i < std::size(files); ++i) {
    Write(files[i], 0, "file " + std::to_string(i), 6);
    recorder_.scheduledUpdates.clear();
    flushes.push_back(Begin([this, file = files[i]] { cache_->Flush({file}); }));
    // One round trip lets the flush run until it parks; the wake-up it
    // sends a running pass is queued behind that trip, so a second one lets
    // the pass act on it.
    Settle();
    Settle();
    if (i == 0) {
      // The first flush's pass, left waiting for its upload at the held
      // log store while the other files are written and flushed.
      ASSERT_EQ(recorder_.scheduledUpdates.size(), 1u);
      pass = Begin([updater = recorder_.scheduledUpdates[0].second] { updater->ProcessUpdates(); });
      recorder_.scheduledUpdates.clear();
      Settle();
    }
    // Whether the upload has gone out when the round trips are over depends
    // on when the cache's own I/O comes back (with the cache on tmpfs, after
    // them), so it is awaited: a flush that waits for another file's
    // upload, which the held log store never ends, never sends its own.
    size_t inFlight = 0;
    test_support::PollFor([&] {
      RunInActor([&] { inFlight = updater_->GetActiveWriteCount(); });
      return inFlight >= i + 1;
    });
    EXPECT_EQ(inFlight, i + 1) << "the flush of file " << i << " waits for an upload of another file";
  }
  backend_->Release();
  pass.get();
  for (std::future<void>& flushed : flushes) {
    flushed.get();
  }
  for (size_t i = 0; i < std::size(files); ++i) {
    EXPECT_EQ(backend_->Read(files[i], 1), (std::map<uint32_t, std::string>{{0, "file " + std::to_string(i)}}));
  }
  EXPECT_EQ(DirtyBytes(), 0);
  EXPECT_EQ(recorder_.applied.size(), std::size(files));
}

TEST_F(CacheWriteBackTest, AFlushWhileBackendWritesAreDisabledFailsAndKeepsThePagesDirty) {
  Start({});
  Write(kFile, 0, "kept", 4);
  RunInActor([this] { cache_->DisableBackendWrites(); });
  const int64_t dirty = DirtyBytes();
  ASSERT_GT(dirty, 0);
  const Thrown refused = ThrownBy<InvalidStateException>([this] { RunInActor([this] { cache_->FlushAll(); }); });
  EXPECT_EQ(refused.message, "Backend writes disabled");
  EXPECT_EQ(refused.extras, std::vector<std::string>{"dirtyBytes=" + std::to_string(dirty)});
  EXPECT_EQ(DirtyBytes(), dirty);
  EXPECT_TRUE(IsDirty(kFile, 0));
  EXPECT_EQ(backend_->Writes(), 0u);
  // Nothing to flush is no failure.
  RunInActor([this] { cache_->EnableBackendWrites(settings_); });
  RunInActor([this] { cache_->FlushAll(); });
  RunInActor([this] { cache_->DisableBackendWrites(); });
  EXPECT_NO_THROW(RunInActor([this] { cache_->FlushAll(); }));
}

TEST_F(CacheWriteBackTest, APageWrittenAgainDuringItsUploadStaysDirtyWithTheNewData) {
  Start(Held());
  Write(kFile, 0, "old", 3);
  std::future<void> flushed = Begin([this] { cache_->FlushAll(); });
  Settle();  // the upload is waiting at the held log store
  Write(kFile, 0, "new", 3);
  backend_->Release();
  flushed.get();
  EXPECT_TRUE(IsDirty(kFile, 0)) << "the new data is not uploaded yet";
  EXPECT_EQ(backend_->Read(kFile, 1), (std::map<uint32_t, std::string>{{0, "old"}}));
  EXPECT_FALSE(PageOf(kFile, 0).version.IsNil()) << "the version the log store gave the old data is recorded";
  ASSERT_EQ(recorder_.applied.size(), 1u) << "the old data's metadata is applied";
  RunInActor([this] { cache_->FlushAll(); });
  EXPECT_FALSE(IsDirty(kFile, 0));
  EXPECT_EQ(backend_->Read(kFile, 1), (std::map<uint32_t, std::string>{{0, "new"}}));
}

// Each write tells the time its page took, a later one for a later write;
// the log store's commits tell the time of the page their bytes were read
// from: the upload of the old bytes, not the write that came during it.
TEST_F(CacheWriteBackTest, TheWritesAndTheCommitsTellThePageTimesOfTheirBytes) {
  Start(Held());
  // Asked before the writes, answered once the held log store has started.
  std::future<void> keeps =
      MakeExternalCall(0, backend_->LogStore(), &BlockStore::LayoutMerging::KeepTheirsWhereBothWrote);
  const auto taken = [this] {
    return CallExternal(0, backend_->LogStore(), &BlockStore::LayoutMerging::TakeCommittedBlocks, kFile).pageTimes;
  };
  const std::vector<BlockStore::BlockPageTime> old = Write(kFile, 0, "old", 3);
  ASSERT_EQ(old.size(), 1u);
  EXPECT_EQ(old[0].blockIndex, 0u);
  std::future<void> flushed = Begin([this] { cache_->FlushAll(); });
  Settle();  // the upload is waiting at the held log store
  const std::vector<BlockStore::BlockPageTime> fresh = Write(kFile, 0, "new", 3);
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_GT(fresh[0].pageTime, old[0].pageTime);
  backend_->Release();
  keeps.get();
  flushed.get();
  EXPECT_EQ(taken(), (std::map<uint32_t, uint64_t>{{0, old[0].pageTime}}));
  RunInActor([this] { cache_->FlushAll(); });
  EXPECT_EQ(taken(), (std::map<uint32_t, uint64_t>{{0, fresh[0].pageTime}}));
}

TEST_F(CacheWriteBackTest, AnUploadedPinnedPageTurnsCleanButIsNotMadeEvictable) {
  Start({});
  backend_->EnsureFile(kFile);
  RunInActor([this] {
    WriteInActor(kOther, 0, "evictable", 9);
    BlockStore::Block block(0, BlockStore::BlockBuffer(std::string("pinned")));
    FileMetadataOperation operation;
    operation.fileSize = 6;
    block.SetMetadataAttribute(operation);
    BlockStore::PutRequest request;
    request.id = BlockStore::ExtendedObjectId(kFile);
    request.flags = BlockStore::PutRequest::kPin;
    request.blocks.push_back(std::move(block));
    cache_->Update(&request);
    ASSERT_TRUE(request.pinned);
  });
  backend_->EnsureFile(kOther);
  uint64_t evictableBefore = 0;
  RunInActor([&] { evictableBefore = cache_->GetAllocator().GetEvictablePageCount(); });
  RunInActor([this] { cache_->FlushAll(); });
  EXPECT_FALSE(IsDirty(kFile, 0));
  EXPECT_FALSE(IsDirty(kOther, 0));
  EXPECT_TRUE(PageOf(kFile, 0).pinned);
  RunInActor([&] { EXPECT_EQ(cache_->GetAllocator().GetEvictablePageCount(), evictableBefore + 1); });
}

TEST_F(CacheWriteBackTest, APageWithoutMetadataIsDiscardedUnsent) {
  Start({});
  backend_->EnsureFile(kFile);
  RunInActor([this] {
    BlockStore::PutRequest request;
    request.id = BlockStore::ExtendedObjectId(kFile);
    request.blocks.emplace_back(0, BlockStore::BlockBuffer(std::string("no metadata")));
    cache_->Update(&request);
  });
  ASSERT_TRUE(IsDirty(kFile, 0));
  RunInActor([this] { cache_->FlushAll(); });
  EXPECT_FALSE(PageOf(kFile, 0).HasPage());
  EXPECT_EQ(DirtyBytes(), 0);
  EXPECT_EQ(backend_->Writes(), 0u);
  EXPECT_TRUE(recorder_.applied.empty());
}

TEST_F(CacheWriteBackTest, APageRemovedDuringItsUploadIsDiscarded) {
  Start(Held());
  Write(kFile, 0, "gone", 4);
  std::future<void> flushed = Begin([this] { cache_->FlushAll(); });
  Settle();
  RunInActor([this] { cache_->RemovePages(BlockStore::ExtendedObjectId(kFile), {0, 1}); });
  backend_->Release();
  flushed.get();
  EXPECT_TRUE(recorder_.applied.empty()) << "no metadata of a removed page is applied";
  EXPECT_EQ(DirtyBytes(), 0);
  RunInActor([this] {
    EXPECT_TRUE(cache_->GetMapper().GetPages(BlockStore::ExtendedObjectId(kFile), {0, 1}).empty());
    EXPECT_EQ(cache_->GetFlushingPages().Size(), 0u);
  });
}

TEST_F(CacheWriteBackTest, BackendFailuresAreCountedAndThePagesGoAgainLater) {
  Start(MissingBucket());
  Write(kFile, 0, "retry", 5);
  EXPECT_EQ(FlushFailure(), "Cache failed to flush.");
  EXPECT_TRUE(IsDirty(kFile, 0));
  EXPECT_GE(Statistic(CacheStatistics::kFailedBackendRequests), 1u);
  RunInActor([this] { EXPECT_EQ(cache_->GetFlushingPages().Size(), 0u) << "a failed upload leaves no entry"; });
  EXPECT_TRUE(recorder_.applied.empty());
  ASSERT_FALSE(recorder_.scheduledUpdates.empty()) << "a pass is to come";

  backend_->CreateBucket();
  ASSERT_TRUE(RunScheduledPass());
  EXPECT_FALSE(IsDirty(kFile, 0));
  EXPECT_EQ(backend_->Read(kFile, 1), (std::map<uint32_t, std::string>{{0, "retry"}}));
  ASSERT_EQ(recorder_.applied.size(), 1u);
}

// The page's upload goes through but its metadata cannot be stored (the
// owner's metadata store has no room): the page stays dirty, and the pass
// meets it again. It ends its round there instead of uploading the page
// again and again: the flush fails with one upload sent, and the pass after
// the schedule interval stores the page once there is room.
TEST_F(CacheWriteBackTest, APassThatMeetsAgainAPageItCouldNotStoreEndsItsRound) {
  Start({}, /*uploadDelayMs=*/0, /*intervalMs=*/500);
  Write(kFile, 0, "kept", 4);
  RunInActor([this] { recorder_.full = true; });
  std::future<void> flushed = Begin([this] { cache_->FlushAll(); });
  // A pass that goes round the page uploads it again and again.
  ASSERT_TRUE(test_support::PollFor([&] {
    return flushed.wait_for(std::chrono::seconds(0)) == std::future_status::ready || backend_->Writes() > 3;
  })) << "the flush neither ended nor sent uploads";
  if (flushed.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    // Ends the pass, which then waits only for its upload in flight.
    RunInActor([this] { cache_->DisableBackendWrites(); });
    ADD_FAILURE() << "the pass went round the page it could not store: " << backend_->Writes() << " uploads";
  }
  EXPECT_EQ(ThrownBy<IoException>([&] { flushed.get(); }).message, "Cache failed to flush.");
  EXPECT_TRUE(IsDirty(kFile, 0));
  EXPECT_EQ(backend_->Writes(), 1u);
  ASSERT_EQ(recorder_.scheduledUpdates.size(), 1u) << "no pass is to come";
  EXPECT_EQ(recorder_.scheduledUpdates[0].first, 500u) << "the next pass does not come at once";

  RunInActor([this] { recorder_.full = false; });
  ASSERT_TRUE(RunScheduledPass());
  EXPECT_FALSE(IsDirty(kFile, 0));
  EXPECT_EQ(DirtyBytes(), 0);
  ASSERT_EQ(recorder_.applied.size(), 1u);
  EXPECT_EQ(recorder_.applied[0].fileSize, 4u);
  EXPECT_EQ(backend_->Read(kFile, 1), (std::map<uint32_t, std::string>{{0, "kept"}}));
}

// A file's flush (a handle's, or the one before a lock goes) while its
// page's metadata cannot be stored: it fails as the whole-cache flush does,
// in the first pass, which met the refusal, instead of waiting while every
// pass uploads the page again. The page stays dirty for the passes that
// follow, which store it once there is room. With an upload delay every
// pass would otherwise send the page again; with a long one only the
// flush's own passes send it, so none does once the flush has failed.
class CacheWriteBackRefusedMetadataTest : public CacheWriteBackTest,
                                          public ::testing::WithParamInterface<uint64_t> {};

TEST_P(CacheWriteBackRefusedMetadataTest, AFileFlushWhosePageCannotBeStoredFailsInOnePass) {
  const uint64_t uploadDelayMs = GetParam();
  Start({}, uploadDelayMs, /*intervalMs=*/500);
  Write(kFile, 0, "kept", 4);
  RunInActor([this] { recorder_.full = true; });
  std::future<void> flushed = Begin([this] { cache_->Flush({kFile}); });
  Settle();
  int passes = 0;
  while (flushed.wait_for(std::chrono::seconds(0)) != std::future_status::ready && passes < 20 &&
         RunScheduledPass()) {
    ++passes;
    Settle();
  }
  if (flushed.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    RunInActor([this] { cache_->DisableBackendWrites(); });
    ADD_FAILURE() << "the flush waited through " << passes << " passes and " << backend_->Writes() << " uploads";
  }
  EXPECT_EQ(ThrownBy<IoException>([&] { flushed.get(); }).message, "Cache failed to flush.");
  EXPECT_EQ(passes, 1);
  EXPECT_EQ(backend_->Writes(), 1u);
  EXPECT_TRUE(IsDirty(kFile, 0));
  EXPECT_EQ(PendingFlushUploads(kFile), 0u);
  if (uploadDelayMs > 0) {
    // The passes that follow, every schedule interval while dirty data is
    // left, send nothing while the page is young.
    for (int pass = 0; pass < 5 && RunScheduledPass(); ++pass) {
      Settle();
    }
    EXPECT_EQ(backend_->Writes(), 1u) << "a pass after the failed flush sent the page again";
  }

  RunInActor([this] { recorder_.full = false; });
  std::future<void> again = Begin([this] { cache_->Flush({kFile}); });
  Settle();
  for (int pass = 0;
       pass < 20 && again.wait_for(std::chrono::seconds(0)) != std::future_status::ready && RunScheduledPass();
       ++pass) {
    Settle();
  }
  if (again.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    RunInActor([this] { cache_->DisableBackendWrites(); });
    ADD_FAILURE() << "the flush with room again did not end";
  }
  EXPECT_NO_THROW(again.get());
  EXPECT_FALSE(IsDirty(kFile, 0));
  EXPECT_EQ(backend_->Writes(), 2u);
  ASSERT_EQ(recorder_.applied.size(), 1u);
  EXPECT_EQ(recorder_.applied[0].fileSize, 4u);
  EXPECT_EQ(backend_->Read(kFile, 1), (std::map<uint32_t, std::string>{{0, "kept"}}));
}

INSTANTIATE_TEST_SUITE_P(UploadDelay, CacheWriteBackRefusedMetadataTest,
                         ::testing::Values(uint64_t{0}, uint64_t{3'600'000}));

TEST_F(CacheWriteBackTest, DisablingBackendWritesReturnsOnceTheRunningPassHasEnded) {
  Start(Held());
  Write(kFile, 0, "in flight", 9);
  std::future<void> flushed = Begin([this] { cache_->FlushAll(); });
  // The upload goes out once the cache's own I/O comes back, which round
  // trips to the actor do not order (with the cache on tmpfs, it came after
  // them).
  ASSERT_TRUE(test_support::PollFor([&] { return Statistic(CacheStatistics::kOutstandingBackendWrites) == 1u; }))
      << "the flush never sent its upload";
  std::future<void> disabled = Begin([this] { cache_->DisableBackendWrites(); });
  Settle();
  EXPECT_NE(disabled.wait_for(std::chrono::seconds(0)), std::future_status::ready)
      << "returned while an upload was in flight";
  EXPECT_EQ(Statistic(CacheStatistics::kOutstandingBackendWrites), 1u);
  backend_->Release();
  disabled.get();
  // The upload that was in flight has been applied by then.
  EXPECT_EQ(Statistic(CacheStatistics::kOutstandingBackendWrites), 0u);
  EXPECT_FALSE(IsDirty(kFile, 0));
  flushed.get();
}

TEST_F(CacheWriteBackTest, ALaterBlockIsNotAppliedWhileAnEarlierBlockOfItsFileFailed) {
  Start({});
  // The log store refuses a block without data, so block 0 never goes; block
  // 1, sent right after, goes through on its own.
  Write(kFile, 0, "", 0);
  Write(kFile, 1, "second", BlockStore::BlockBuffer::BlockDataSize() + 6);
  EXPECT_EQ(FlushFailure(), "Cache failed to flush.");
  EXPECT_EQ(backend_->Read(kFile, 2).count(1), 1u) << "the stage below took block 1";
  EXPECT_TRUE(IsDirty(kFile, 0));
  EXPECT_TRUE(IsDirty(kFile, 1)) << "applied while block 0 is not uploaded";
  EXPECT_TRUE(recorder_.applied.empty()) << "the file's size would cover block 0";
  EXPECT_EQ(Statistic(CacheStatistics::kTotalBytesWrittenBackend), 0u);
}

TEST_F(CacheWriteBackTest, AWholeCacheFlushUploadsEveryOlderPagePastAnObjectFlushWrittenAgainAfterItsLimit) {
  Start(Held(), /*uploadDelayMs=*/3'600'000, /*intervalMs=*/500, /*pages=*/32);
  // The data file grows from its 4 smallest pages to its 32, room for every
  // page below dirty (the disk's free space, unknown, does not stop it).
  recorder_.expand = true;
  recorder_.diskPath.clear();
  RunInActor([this] { ASSERT_EQ(cache_->ApplyConfiguredSize(), BlockStore::CacheResizeStatus::None); });
  RunInActor([this] { cache_->SetBackendPutLimit(1); });  // a window of 10 uploads
  constexpr uint32_t kBlocks = 12;
  for (uint32_t block = 0; block < kBlocks; ++block) {
    Write(kFile, block, "block " + std::to_string(block), (block + 1) * datacache_test::kBlockDataSize);
  }
  Write(kOther, 0, "first", 5);
  recorder_.scheduledUpdates.clear();
  // The whole-cache flush takes its limit now and fills the window at the
  // held log store.
  std::future<void> flushedAll = Begin([this] { cache_->FlushAll(); });
  ASSERT_TRUE(test_support::PollFor([&] { return Statistic(CacheStatistics::kOutstandingBackendWrites) == 10u; }))
      << "the flush never filled its window";
  // Another file's flush waits meanwhile, and that file is written again:
  // its page is now newer than the whole-cache flush's limit.
  std::future<void> flushedOther = Begin([this] { cache_->Flush({kOther}); });
  Settle();
  Settle();
  Write(kOther, 0, "second", 6);
  backend_->Release();
  ASSERT_EQ(flushedAll.wait_for(test_support::kDeadline), std::future_status::ready);
  flushedAll.get();
  for (uint32_t block = 0; block < kBlocks; ++block) {
    EXPECT_FALSE(IsDirty(kFile, block)) << "block " << block << ", written before the flush, is still dirty";
  }
  EXPECT_EQ(backend_->Read(kFile, kBlocks).size(), kBlocks);

  // The other file's flush goes on with the passes it asked for.
  while (flushedOther.wait_for(std::chrono::seconds(0)) != std::future_status::ready && RunScheduledPass()) {
    Settle();
  }
  if (flushedOther.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    RunInActor([this] { cache_->DisableBackendWrites(); });
    ADD_FAILURE() << "the other file's flush never completed";
  }
  EXPECT_NO_THROW(flushedOther.get());
  EXPECT_EQ(backend_->Read(kOther, 1), (std::map<uint32_t, std::string>{{0, "second"}}));
}

TEST_F(CacheWriteBackTest, APageLeftAtAFlushLimitStillLetsTheFlushOfItsObjectComplete) {
  Start(Held(), /*uploadDelayMs=*/3'600'000);
  Write(kOther, 0, "older", 5);
  recorder_.scheduledUpdates.clear();
  // The whole-cache flush takes its limit now and waits for the upload of
  // the older page at the held log store.
  std::future<void> flushedAll = Begin([this] { cache_->FlushAll(); });
  Settle();
  // A page written after the limit, and a flush of its object waiting.
  Write(kFile, 0, "newer", 5);
  std::future<void> flushedObject = Begin([this] { cache_->Flush({kFile}); });
  Settle();
  backend_->Release();
  // The flush meets the newer page through the object's flush and leaves it.
  flushedAll.get();
  EXPECT_TRUE(IsDirty(kFile, 0));
  EXPECT_EQ(PendingFlushUploads(kFile), 0u) << "a page left without an upload";

  // The object flush's own pass uploads the page and completes the flush.
  while (flushedObject.wait_for(std::chrono::seconds(0)) != std::future_status::ready && RunScheduledPass()) {
    Settle();
  }
  const bool completed = flushedObject.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  EXPECT_FALSE(IsDirty(kFile, 0));
  if (!completed) {
    // Interrupts the stuck flush, so that the test ends.
    RunInActor([this] { cache_->DisableBackendWrites(); });
  }
  EXPECT_TRUE(completed) << "the object is clean but its flush never completed";
  EXPECT_NO_THROW(flushedObject.get());
}

}  // namespace
