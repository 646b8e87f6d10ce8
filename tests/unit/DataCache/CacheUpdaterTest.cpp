// The updater's scheduling, its window and the marking of failed objects, on
// an opened cache over the real log store.
#include <gtest/gtest.h>

#include <Poco/Message.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "BlockStore/DataCache/CacheUpdater.h"
#include "Common/Exceptions.h"
#include "LogCapture.h"
#include "TestDeadline.h"
#include "ThrownBy.h"
#include "WriteBackFixture.h"

namespace {

using BlockStore::CacheStatistics;
using writeback_test::WriteBackFixture;

const FileId kFile(800, 3);
const FileId kOther(801, 3);

class CacheUpdaterTest : public WriteBackFixture {
 protected:
  /// The delays of the passes asked for and not yet run, oldest first.
  std::vector<uint64_t> Scheduled() const {
    std::vector<uint64_t> delays;
    for (const auto& [delay, updater] : recorder_.scheduledUpdates) {
      delays.push_back(delay);
    }
    return delays;
  }
  void Schedule(bool immediate) {
    RunInActor([this, immediate] { updater_->ScheduleUpdates(immediate); });
  }
};

TEST_F(CacheUpdaterTest, OneNormalAndOneImmediatePassArePendingAtMost) {
  Start({}, 0, /*intervalMs=*/500);
  EXPECT_EQ(Scheduled(), std::vector<uint64_t>{500}) << "enabling asks for a normal pass";
  Schedule(false);
  EXPECT_EQ(Scheduled(), std::vector<uint64_t>{500});
  Schedule(true);
  EXPECT_EQ(Scheduled(), (std::vector<uint64_t>{500, 0}));
  Schedule(true);
  EXPECT_EQ(Scheduled(), (std::vector<uint64_t>{500, 0}));
  // With nothing dirty both passes end without asking for another.
  ASSERT_TRUE(RunScheduledPass());
  ASSERT_TRUE(RunScheduledPass());
  EXPECT_TRUE(Scheduled().empty());
  Schedule(false);
  EXPECT_EQ(Scheduled(), std::vector<uint64_t>{500}) << "the passes that ran are no longer counted";
}

TEST_F(CacheUpdaterTest, APassArrivingWhileDisabledReturnsAndLeavesNothingCounted) {
  Start({}, 0, /*intervalMs=*/500);
  Schedule(true);
  ASSERT_EQ(Scheduled().size(), 2u);
  Write(kFile, 0, "waits", 5);
  RunInActor([this] { cache_->DisableBackendWrites(); });
  Schedule(true);
  EXPECT_EQ(Scheduled().size(), 2u) << "nothing is asked for while disabled";
  ASSERT_TRUE(RunScheduledPass());
  ASSERT_TRUE(RunScheduledPass());
  EXPECT_TRUE(IsDirty(kFile, 0));
  EXPECT_EQ(backend_->Writes(), 0u);

  RunInActor([this] { cache_->EnableBackendWrites(settings_); });
  EXPECT_EQ(Scheduled(), std::vector<uint64_t>{500}) << "a count left over would refuse this pass";
  Schedule(true);
  EXPECT_EQ(Scheduled(), (std::vector<uint64_t>{500, 0}));
  ASSERT_TRUE(RunScheduledPass());
  EXPECT_FALSE(IsDirty(kFile, 0));
}

TEST_F(CacheUpdaterTest, AZeroPutLimitPausesUploadsAndFlushes) {
  Start({}, 0);
  Write(kFile, 0, "paused", 6);
  LogCapture log("DataCache");
  RunInActor([this] { cache_->SetBackendPutLimit(0); });
  RunInActor([this] { cache_->SetBackendPutLimit(0); });
  EXPECT_EQ(log.Matching("Cache updates"), std::vector<std::string>{"Cache updates paused."});
  EXPECT_EQ(log.Matching("Max update requests"), std::vector<std::string>{"Max update requests = 0"});
  EXPECT_EQ(Statistic(CacheStatistics::kBackendWritesLimit), 0u);

  // The flush fails and says what becomes of the data: it stays dirty and
  // goes up once the store is back (below).
  EXPECT_EQ(ThrownBy<IoException>([this] { RunInActor([this] { cache_->Flush({kFile}); }); }).message,
            "Object flushing is disabled: the object store is not accessible. The written data is kept in the local "
            "cache and is uploaded once the object store is accessible again.");
  EXPECT_EQ(ThrownBy<IoException>([this] { RunInActor([this] { cache_->FlushAll(); }); }).message,
            "Cache failed to flush.");
  EXPECT_TRUE(IsDirty(kFile, 0));
  EXPECT_EQ(backend_->Writes(), 0u);

  log.Clear();
  RunInActor([this] { cache_->SetBackendPutLimit(1); });
  EXPECT_EQ(log.Matching("update"),
            (std::vector<std::string>{"Cache updates resumed.", "Max update requests = 10"}));
  EXPECT_EQ(Statistic(CacheStatistics::kBackendWritesLimit), 10u);
  RunInActor([this] { cache_->FlushAll(); });
  EXPECT_FALSE(IsDirty(kFile, 0));
}

TEST_F(CacheUpdaterTest, AWriterWaitingForPagesHasYoungPagesUploadedWithoutWaitingOutTheUploadDelay) {
  // The data file starts at its 4 smallest pages (the owner lets it grow no
  // further), a reserve of 1 for reads and 3 for writes; pages wait an hour
  // before a normal pass takes them.
  Start({}, /*uploadDelayMs=*/3600000);
  for (uint32_t block = 0; block < 3; ++block) {
    Write(kFile, block, "young " + std::to_string(block), (block + 1) * datacache_test::kBlockDataSize);
  }
  std::future<void> fourth =
      Begin([this] { WriteInActor(kFile, 3, "waits for a page", 4 * datacache_test::kBlockDataSize); });
  Settle();
  ASSERT_EQ(fourth.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "no page is free";
  // The passes asked for so far, the writer's among them; the clock moves
  // by their delays only, far less than the upload delay.
  for (size_t passes = Scheduled().size(); passes > 0; --passes) {
    ASSERT_TRUE(RunScheduledPass());
  }
  EXPECT_FALSE(IsDirty(kFile, 0)) << "the oldest page went up at once";
  ASSERT_EQ(fourth.wait_for(test_support::kDeadline), std::future_status::ready);
  fourth.get();
}

TEST_F(CacheUpdaterTest, AFailureMarksTheRequestsOfItsObjectOnlyAndEachOnce) {
  Start({}, 0);
  // The log store refuses a block without data; every other block goes.
  Write(kFile, 0, "", 0);
  Write(kFile, 1, "of the failed file", 100);
  Write(kOther, 0, "of another file", 15);
  LogCapture log("DataCache");
  EXPECT_EQ(ThrownBy<IoException>([this] { RunInActor([this] { cache_->FlushAll(); }); }).message,
            "Cache failed to flush.");
  // Block 0 fails again each time it is sent anew within the flush, and
  // block 1, never applied, is sent anew too; each of its requests is
  // marked once however often its file failed meanwhile.
  const std::vector<std::string> marked = log.Matching("marked as failed due to previous failures.");
  int markedSecond = 0;
  for (const std::string& line : marked) {
    EXPECT_NE(line.find("objectId=" + kFile.ToString() + ","), std::string::npos) << line;
    markedSecond += line.find("blockId=1,") != std::string::npos ? 1 : 0;
  }
  int sentSecond = 0;
  for (const std::string& line : log.Matching("Sending a backend update for")) {
    sentSecond += line.find("blockId=1,") != std::string::npos ? 1 : 0;
  }
  EXPECT_GE(sentSecond, 1);
  EXPECT_EQ(markedSecond, sentSecond);
  EXPECT_GE(marked.size(), 2u);
  EXPECT_FALSE(IsDirty(kOther, 0));
  EXPECT_TRUE(IsDirty(kFile, 0));
  EXPECT_TRUE(IsDirty(kFile, 1));
  ASSERT_EQ(recorder_.applied.size(), 1u);
  EXPECT_EQ(recorder_.applied[0].objectId, kOther);
  const int refused = log.Count(Poco::Message::PRIO_DEBUG, "blockId=0, storedBytes=1024");
  EXPECT_GE(refused, 1);
  EXPECT_EQ(log.Count(" failed: "), static_cast<int>(Statistic(CacheStatistics::kFailedBackendRequests)))
      << "every upload refused counts, and nothing else does";
  EXPECT_EQ(Statistic(CacheStatistics::kTotalBytesWrittenBackend), BlockStore::BlockBuffer::kAuxBufferSize + 15)
      << "a marked upload that went through adds nothing";
}

}  // namespace
