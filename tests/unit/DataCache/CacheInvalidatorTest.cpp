// The invalidation of whole files on a real opened cache: queued invalidations
// are persisted, worked off by requests that ask the cache actor for the stale
// intervals and drop those pages, at most the backend get limit at a time,
// and what is still queued at a stop is carried out after the next open.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <future>
#include <list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BlockStore/DataCache/Cache.h"
#include "Common/Exceptions.h"
#include "CrashChild.h"
#include "InvalidationTestSupport.h"
#include "LogCapture.h"
#include "TempDir.h"
#include "ThrownBy.h"

namespace {

using BlockStore::BlockInterval;
using BlockStore::Cache;
using BlockStore::CacheStatistics;

const FileId kFile(10, 1);
const FileId kOther(11, 1);
const FileId kThird(12, 1);

class CacheInvalidatorTest : public datacache_test::InvalidationFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(OpenWithTimer());
    // The open asks for a pass at once; with nothing queued it asks for no
    // other.
    ASSERT_EQ(timer.requested, std::vector<uint64_t>{0});
    ASSERT_TRUE(DeliverTimer());
    ASSERT_FALSE(timer.IsPending());
  }

  Later AwaitLater(const FileId& file) {
    return RunLater([this, file] { cache_->AwaitPendingInvalidations({file}); });
  }

  // Clean pages of the file's blocks, as reads leave them.
  void Cached(const FileId& file, std::initializer_list<uint32_t> blocks) {
    InCache([&](Cache& cache) {
      for (uint32_t block : blocks) {
        PutPage(cache, file, block, "block " + std::to_string(block), false);
      }
    });
  }

  void SetLimit(uint32_t limit) {
    InCache([&](Cache& cache) { cache.SetBackendGetLimit(limit); });
  }

  // The files 100.., each queued once, in queue order.
  std::vector<FileId> QueueFiles(uint32_t count) {
    std::vector<FileId> files;
    for (uint32_t n = 0; n < count; ++n) {
      files.emplace_back(100 + n, 1);
      AddInvalidation(files.back());
    }
    return files;
  }
};

TEST_F(CacheInvalidatorTest, AnInvalidatedFileLosesItsStalePagesButThoseNotWrittenBack) {
  Cached(kFile, {0, 1, 2, 3, 5});
  Cached(kOther, {0, 1});
  InCache([&](Cache& cache) { PutPage(cache, kFile, 4, "written here", true); });
  // kOther turns out to have nothing stale.
  RunInActor([&] { owner->intervals = {{kFile, {{0, 2}, {3, 5}}}, {kOther, {}}}; });
  const uint64_t ranges = Statistic(CacheStatistics::kInvalidatedRanges);

  AddInvalidation(kFile);
  AddInvalidation(kOther);
  EXPECT_EQ(Persisted(), 2u);
  ASSERT_EQ(NextTimerInMs(), 0);
  EXPECT_EQ(CachedBlocks(kFile), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));  // nothing before the pass

  ASSERT_TRUE(DeliverTimer());
  EXPECT_EQ(Queried(), (std::vector<FileId>{kFile, kOther}));
  // A read of blocks 0, 1 and 3 now finds no page and goes below the cache;
  // block 2 and 5 lie outside the stale intervals, block 4 is dirty.
  EXPECT_EQ(CachedBlocks(kFile), (std::vector<uint32_t>{2, 4, 5}));
  EXPECT_EQ(CachedBlocks(kOther), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(Statistic(CacheStatistics::kInvalidatedRanges), ranges + 2);
  EXPECT_EQ(Persisted(), 0u);
  EXPECT_EQ(Running(), 0u);
  // Nothing is left, so no further pass is asked for.
  EXPECT_FALSE(timer.IsPending());
}

TEST_F(CacheInvalidatorTest, PendingInvalidationsSurviveARestartAndRunAtTheNextOpen) {
  Cached(kFile, {0, 1});
  Cached(kOther, {0});
  AddInvalidation(kFile);
  AddInvalidation(kOther);
  EXPECT_EQ(Persisted(), 2u);
  // The process stops before the timer comes due.
  Close();
  Destroy();
  clock.DropHeld();
  timer = datacache_test::InvalidationTimer(&clock);

  ASSERT_TRUE(OpenWithTimer());
  EXPECT_EQ(Persisted(), 2u);
  EXPECT_EQ(CachedBlocks(kFile), (std::vector<uint32_t>{0, 1}));
  // The open asks for a pass at once, which works off the queue oldest first.
  EXPECT_EQ(timer.requested, std::vector<uint64_t>{0});
  ASSERT_TRUE(DeliverTimer());
  EXPECT_EQ(Queried(), (std::vector<FileId>{kFile, kOther}));
  EXPECT_TRUE(CachedBlocks(kFile).empty());
  EXPECT_TRUE(CachedBlocks(kOther).empty());
  EXPECT_EQ(Persisted(), 0u);
}

TEST_F(CacheInvalidatorTest, NoMoreRequestsRunAtOnceThanTheBackendGetLimit) {
  SetLimit(3);
  RunInActor([&] { owner->holdQueries = true; });
  const std::vector<FileId> files = QueueFiles(10);
  Later pass = DeliverTimerLater();

  ASSERT_TRUE(WaitOnActor([&] { return owner->parked >= 3; }));
  Settle();  // every query the pass sent has arrived
  EXPECT_EQ(Queried(), std::vector<FileId>(files.begin(), files.begin() + 3));
  EXPECT_EQ(Running(), 3u);
  // Each completion lets the next record start, in queue order.
  for (size_t done = 1; done <= 7; ++done) {
    Release(1);
    ASSERT_TRUE(WaitOnActor([&] { return owner->queried.size() >= 3 + done && owner->parked >= 3; }));
    Settle();
    EXPECT_EQ(Queried(), std::vector<FileId>(files.begin(), files.begin() + 3 + done));
  }
  Release(3);
  ASSERT_TRUE(Ended(pass));
  pass.future.get();
  EXPECT_EQ(Queried(), files);
  EXPECT_EQ(Ask<int>([&] { return owner->mostParked; }), 3);
  EXPECT_EQ(Persisted(), 0u);
  EXPECT_EQ(Running(), 0u);
}

TEST_F(CacheInvalidatorTest, ALimitOfZeroIssuesNothingAndRaisingItAsksForAPass) {
  SetLimit(0);
  AddInvalidation(kFile);
  ASSERT_TRUE(DeliverTimer());
  EXPECT_TRUE(Queried().empty());
  EXPECT_EQ(Persisted(), 1u);
  // Records remain: the pass comes again every two seconds.
  EXPECT_EQ(NextTimerInMs(), 2000);
  ASSERT_TRUE(DeliverTimer());
  EXPECT_EQ(NextTimerInMs(), 2000);
  EXPECT_TRUE(Queried().empty());

  const size_t asked = timer.requested.size();
  SetLimit(0);  // the same limit changes nothing
  EXPECT_EQ(timer.requested.size(), asked);
  SetLimit(8);
  EXPECT_EQ(timer.requested.back(), 0u);
  ASSERT_TRUE(DeliverTimer());
  EXPECT_EQ(Queried(), std::vector<FileId>{kFile});
  EXPECT_EQ(Persisted(), 0u);
  EXPECT_FALSE(timer.IsPending());
}

TEST_F(CacheInvalidatorTest, AFailureEndsThePassAndTheNextStartsFromTheOldestTwoSecondsLater) {
  SetLimit(1);
  Cached(kOther, {0});
  AddInvalidation(kFile);
  AddInvalidation(kOther);
  AddInvalidation(kThird);
  RunInActor([&] { owner->failing = {kFile}; });

  ASSERT_TRUE(DeliverTimer());
  // The failure stops the pass: nothing after the failed record was issued.
  EXPECT_EQ(Queried(), std::vector<FileId>{kFile});
  EXPECT_EQ(Persisted(), 3u);
  EXPECT_EQ(NextTimerInMs(), 2000);

  RunInActor([&] { owner->failing.clear(); });
  ASSERT_TRUE(DeliverTimer());
  EXPECT_EQ(Queried(), (std::vector<FileId>{kFile, kFile, kOther, kThird}));
  EXPECT_TRUE(CachedBlocks(kOther).empty());
  EXPECT_EQ(Persisted(), 0u);
  EXPECT_FALSE(timer.IsPending());
}

TEST_F(CacheInvalidatorTest, AnInvalidationQueuedWhileItsFileRunsIsCarriedOutAgain) {
  Cached(kFile, {0});
  RunInActor([&] { owner->holdQueries = true; });
  AddInvalidation(kFile);
  Later pass = DeliverTimerLater();
  ASSERT_TRUE(WaitOnActor([&] { return owner->parked >= 1; }));

  // Blocks cached after the first query began may be stale too.
  AddInvalidation(kFile);
  Cached(kFile, {1});
  EXPECT_EQ(Persisted(), 1u);
  // The timer call that this asked for finds the pass running and leaves the
  // record to it, asking for no further call: one would only find the same.
  ASSERT_TRUE(timer.IsPending());
  ASSERT_TRUE(DeliverTimer());
  EXPECT_FALSE(timer.IsPending());
  EXPECT_EQ(Queried(), std::vector<FileId>{kFile});
  // The finished request removes only the record it ran for; the same pass
  // reaches the newer one.
  Release(1);
  ASSERT_TRUE(WaitOnActor([&] { return owner->queried.size() >= 2 && owner->parked >= 1; }));
  EXPECT_EQ(Persisted(), 1u);
  Release(1);
  ASSERT_TRUE(Ended(pass));
  pass.future.get();
  EXPECT_EQ(Queried(), (std::vector<FileId>{kFile, kFile}));
  EXPECT_TRUE(CachedBlocks(kFile).empty());
  EXPECT_EQ(Persisted(), 0u);
}

TEST_F(CacheInvalidatorTest, AwaitingAFileRunsItsInvalidationWhateverTheLimit) {
  SetLimit(0);
  Cached(kFile, {0, 1});
  AddInvalidation(kFile);
  const size_t asked = timer.requested.size();
  // A file without a record returns at once and asks for nothing.
  InCache([&](Cache& cache) { cache.AwaitPendingInvalidations({kOther}); });
  EXPECT_EQ(timer.requested.size(), asked);
  EXPECT_TRUE(Queried().empty());

  InCache([&](Cache& cache) { cache.AwaitPendingInvalidations({kOther, kFile}); });
  EXPECT_EQ(Queried(), std::vector<FileId>{kFile});
  EXPECT_TRUE(CachedBlocks(kFile).empty());
  EXPECT_EQ(Persisted(), 0u);
  EXPECT_EQ(timer.requested.size(), asked + 1);
  EXPECT_EQ(timer.requested.back(), 0u);
}

TEST_F(CacheInvalidatorTest, AwaitingAFileWhoseRequestRunsWaitsForThatRequest) {
  RunInActor([&] { owner->holdQueries = true; });
  AddInvalidation(kFile);
  Later pass = DeliverTimerLater();
  ASSERT_TRUE(WaitOnActor([&] { return owner->parked >= 1; }));

  Later awaited = AwaitLater(kFile);
  Settle();
  // Both wait for the one request; releasing it ends both.
  Release(1);
  ASSERT_TRUE(Ended(awaited));
  awaited.future.get();
  ASSERT_TRUE(Ended(pass));
  pass.future.get();
  EXPECT_EQ(Queried(), std::vector<FileId>{kFile});
  EXPECT_EQ(Persisted(), 0u);
}

TEST_F(CacheInvalidatorTest, AwaitingRethrowsTheFirstFailureInTheGivenOrder) {
  AddInvalidation(kFile);
  AddInvalidation(kOther);
  RunInActor([&] { owner->failing = {kFile, kOther}; });
  const Thrown thrown = ThrownBy<InvalidStateException>([&] {
    InCache([&](Cache& cache) { cache.AwaitPendingInvalidations({kOther, kFile}); });
  });
  EXPECT_EQ(thrown.message, "intervals refused");
  EXPECT_EQ(thrown.extras, std::vector<std::string>{kOther.ToString()});
  // Both records stay for a later pass.
  EXPECT_EQ(Persisted(), 2u);
}

TEST_F(CacheInvalidatorTest, ACloseCancelsTheRunningRequestsAndKeepsTheirRecords) {
  Cached(kFile, {0});
  RunInActor([&] { owner->holdQueries = true; });
  AddInvalidation(kFile);
  Later pass = DeliverTimerLater();
  ASSERT_TRUE(WaitOnActor([&] { return owner->parked >= 1; }));
  Later awaited = AwaitLater(kFile);
  Settle();
  EXPECT_EQ(Running(), 1u);

  // The close does not wait for the held query: it cancels the request.
  Later closing = RunLater([this] { cache_->Close(); });
  ASSERT_TRUE(Ended(closing));
  closing.future.get();
  ASSERT_TRUE(Ended(pass));
  pass.future.get();
  ASSERT_TRUE(Ended(awaited));
  EXPECT_EQ(MessageOf<OperationCancelledException>([&] { awaited.future.get(); }), "Operation cancelled");

  Release(1);
  Destroy();
  clock.DropHeld();
  timer = datacache_test::InvalidationTimer(&clock);
  RunInActor([&] { owner->holdQueries = false; });
  ASSERT_TRUE(OpenWithTimer());
  EXPECT_EQ(Persisted(), 1u);
  EXPECT_EQ(CachedBlocks(kFile), std::vector<uint32_t>{0});
  ASSERT_TRUE(DeliverTimer());
  EXPECT_TRUE(CachedBlocks(kFile).empty());
  EXPECT_EQ(Persisted(), 0u);
}

}  // namespace

TEST_F(CacheInvalidatorTest, ACloseDuringARemovalWaitsForItAndLeavesTheFurtherIntervals) {
  Cached(kFile, {0, 2});
  RunInActor([&] { owner->intervals[kFile] = {{0, 1}, {2, 3}}; });
  // A read of block 0 holds its range, so the removal of the first interval
  // waits for it.
  Later reader = RunLater([this] {
    const BlockStore::AwaitableBlockRangeGuard guard =
        cache_->LockFrontend(BlockStore::ExtendedObjectId(kFile), {0, 1});
    owner->gate.Acquire(1);
  });
  Settle();
  AddInvalidation(kFile);
  Later pass = DeliverTimerLater();
  ASSERT_TRUE(WaitOnActor([&] { return owner->queried.size() >= 1; }));
  Settle();  // the answer has arrived; the removal waits for the lock

  LogCapture log("");
  Later closing = RunLater([this] { cache_->Close(); });
  // Room for every call the close could chain through the actor's mailbox.
  for (int round = 0; round < 20; ++round) {
    Settle();
  }
  EXPECT_FALSE(Ask<bool>([&] { return *closing.ended; })) << "the close did not wait for the removal";
  Release(1);  // the read ends
  ASSERT_TRUE(Ended(closing));
  closing.future.get();
  ASSERT_TRUE(Ended(pass));
  pass.future.get();
  ASSERT_TRUE(Ended(reader));
  EXPECT_EQ(log.Count("Invalidation processing was cancelled while invalidating file " + kFile.ToString()), 1)
      << log.Joined();

  // The first interval was removed, the second left, and the record stays.
  Destroy();
  clock.DropHeld();
  timer = datacache_test::InvalidationTimer(&clock);
  RunInActor([&] { owner->intervals.clear(); });
  ASSERT_TRUE(OpenWithTimer());
  EXPECT_EQ(CachedBlocks(kFile), std::vector<uint32_t>{2});
  EXPECT_EQ(Persisted(), 1u);
}

// ---- A kill --------------------------------------------------------------------

class CacheInvalidatorCrashTest : public datacache_test::InvalidationFixture {
 protected:
  static Options At(const boost::filesystem::path& directory) {
    Options options;
    options.pages = 1024;
    options.directory = directory;
    return options;
  }

  static FileId Numbered(uint32_t n) { return FileId(100 + n, 1); }

  // The id the cache settled on is the owner's setting ("Id"), which
  // outlives the process: without it the next open would take the files,
  // which hold no data not yet written back, for another cache's and start
  // them over.
  static boost::filesystem::path IdFile(const boost::filesystem::path& directory) { return directory / "id"; }
};

// Queues an invalidation of files 100, 101 ... for ever, each with a cached
// page, reporting each file once its invalidation has committed. No pass
// ever runs.
TEST_F(CacheInvalidatorCrashTest, DISABLED_QueueUntilKilled) {
  if (!test_support::IsCrashChild()) {
    GTEST_SKIP();
  }
  const boost::filesystem::path directory = std::getenv("ORVIK_CACHE_DIR");
  ASSERT_TRUE(OpenWithTimer(At(directory)));
  std::ofstream(IdFile(directory).string()) << configuredId;
  InCache([this](Cache& cache) {
    for (uint32_t n = 0;; ++n) {
      PutPage(cache, Numbered(n), 0, "block of " + std::to_string(n), false);
      cache.AddInvalidation(Numbered(n));
      test_support::ReportCrashChildProgress(n);
    }
  });
}

TEST_F(CacheInvalidatorCrashTest, InvalidationsQueuedBeforeAKillAreCarriedOutAfterTheRecovery) {
  TempDir dir;
  const test_support::CrashChildRun child = test_support::RunCrashChild(
      "CacheInvalidatorCrashTest.DISABLED_QueueUntilKilled", {{"ORVIK_CACHE_DIR", dir.Path().string()}}, 20);
  ASSERT_TRUE(child.KilledBySigkill()) << child.status;
  ASSERT_GE(child.reported.size(), 20u);

  std::ifstream(IdFile(dir.Path()).string()) >> configuredId;
  ASSERT_FALSE(configuredId.empty());
  LogCapture log("DataCache");
  ASSERT_TRUE(OpenWithTimer(At(dir.Path())));
  EXPECT_EQ(log.Count("Cache recovered."), 1) << log.Joined();
  EXPECT_GE(Persisted(), child.reported.size());
  for (uint32_t n : child.reported) {
    EXPECT_EQ(CachedBlocks(Numbered(n)), std::vector<uint32_t>{0}) << n;
  }
  // The open's pass works the queue off oldest first.
  ASSERT_TRUE(DeliverTimer());
  const std::vector<FileId> queried = Queried();
  ASSERT_GE(queried.size(), child.reported.size());
  for (size_t i = 0; i < child.reported.size(); ++i) {
    EXPECT_EQ(queried[i], Numbered(child.reported[i]));
    EXPECT_TRUE(CachedBlocks(Numbered(child.reported[i])).empty()) << child.reported[i];
  }
  EXPECT_EQ(Persisted(), 0u);
}
