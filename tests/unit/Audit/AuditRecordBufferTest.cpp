// The record buffer: blocks by size, by timer and by month, queries over both
// halves, stopping, and failed write-outs.
#include "Audit/Stores/File/AuditRecordBuffer.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Audit/Stores/File/Helpers/FileHelpers.h"
#include "Audit/Utils/Json/AuditJson.h"
#include "Common/Time/TimeProvider.h"
#include "LogCapture.h"
#include "ManualClock.h"

namespace {

// The manual clock counts in nanoseconds and the tests think in milliseconds; AdvanceMs converts
// with this.
constexpr int64_t kNsPerMs = 1000000;
// In microseconds, the unit of record timestamps, unlike the clock above.
constexpr uint64_t kHour = 3600ULL * 1000000;

// Feeds the timer dispatcher from the test's clock, so a flush timer comes due when a test
// advances that clock and not as real time passes. The clock is borrowed and must outlive the
// provider.
class ManualTimeProvider : public TimeProvider {
 public:
  explicit ManualTimeProvider(const ManualClock* clock) : clock_(clock) {}
  int64_t Now() override { return clock_->Elapsed().count(); }

 private:
  const ManualClock* clock_;
};

// The id part time % 1000 + 1 is never zero. Times 1000 to 1004 give ids 1 to 5, so their lines
// are equally long, which the capacity tests rely on.
AuditRecord Record(uint64_t time, const std::string& path = "/f") {
  return AuditRecord(time, AuditOperation(AuditOperation::Type::FileRead, FileId(time % 1000 + 1, 7), path));
}

// One successful call of the writer: the time the buffer passed along, and the timestamps parsed
// from the text it passed, so that the two can be compared.
struct Block {
  uint64_t firstTime;
  std::vector<uint64_t> times;  // of the lines, read back
};

class AuditRecordBufferTest : public ::testing::Test {
 protected:
  AuditRecordBufferTest() : dispatcher_("AuditRecordBufferTest", std::make_unique<ManualTimeProvider>(&clock_)) {}

  // Capacity is in bytes of record text and 5000 is the flush period in milliseconds. Tests that
  // want the timer or Stop to do the writing pass a capacity far above what they put in.
  void Start(uint64_t capacity) {
    buffer_ = std::make_unique<AuditRecordBuffer>(AuditRecordBuffer::Params{1, capacity, 5000});
    buffer_->Init({[this](uint64_t firstTime, std::string_view lines) { Write(firstTime, lines); }, &dispatcher_});
  }

  // Plays the store's writer. It runs synchronously inside Put, Stop or the dispatcher's Advance,
  // so whatever it throws surfaces from that call in the test.
  void Write(uint64_t firstTime, std::string_view lines) {
    EXPECT_TRUE(buffer_->IsFlushing());
    // Fails before the block is recorded, so blocks_ lists successful writes alone.
    if (failures_ > 0) {
      --failures_;
      throw std::runtime_error("disk full");
    }
    Block block{firstTime, {}};
    LogLineSplitter splitter;
    splitter.Feed(lines, [&](std::string_view line) {
      block.times.push_back(AuditJson::FromJson(line).timestamp);
      return true;
    });
    // Nothing left over means the block ended on a line end: the buffer hands over whole lines.
    EXPECT_TRUE(splitter.Pending().empty());
    blocks_.push_back(block);
    if (duringWrite_) {
      // Records arriving and queries answered while the writer awaits.
      std::function<void()> action = std::move(duringWrite_);
      duringWrite_ = nullptr;
      action();
    }
  }

  void Put(uint64_t time) { buffer_->Put(std::make_unique<AuditRecord>(Record(time))); }

  // The clock moves first, then the dispatcher looks at it; timer callbacks run in this call, so a
  // failing write-out throws from here.
  void AdvanceMs(int64_t ms) {
    clock_.Advance(std::chrono::nanoseconds(ms * kNsPerMs));
    dispatcher_.Advance();
  }

  std::vector<uint64_t> Times(const AuditRecords& records) {
    std::vector<uint64_t> times;
    for (const AuditRecord& record : records) {
      times.push_back(record.timestamp);
    }
    return times;
  }

  AuditRecords All() { return buffer_->Get({0, AuditRecordBuffer::kNoTime}, {1000}); }

  // Measured from a real line, so that a capacity of 2 * LineSize() is reached exactly by the
  // second record with a four-digit time.
  static uint64_t LineSize() { return AuditJson::ToJsonLine(Record(1000)).size(); }

  // Declared before the dispatcher, whose time provider keeps its address, and the buffer comes
  // after the dispatcher it was given; destruction then runs in the reverse order.
  ManualClock clock_{std::chrono::nanoseconds(1000 * kNsPerMs)};
  TimerDispatcher dispatcher_;
  std::unique_ptr<AuditRecordBuffer> buffer_;
  std::vector<Block> blocks_;
  int failures_ = 0;
  // Runs once, after the next successful block has been recorded but before the writer returns.
  std::function<void()> duringWrite_;
};

TEST_F(AuditRecordBufferTest, ARecordWaitsForTheFlushTimer) {
  Start(1000000);
  EXPECT_EQ(buffer_->GetOldestTime(), AuditRecordBuffer::kNoTime);
  EXPECT_FALSE(buffer_->IsBuffered(1000));
  // An empty buffer reports kNoTime as its oldest time, and that value counts as buffered even
  // then. Once 1000 is held, 1000 is buffered and 999 is not.
  EXPECT_TRUE(buffer_->IsBuffered(AuditRecordBuffer::kNoTime));
  Put(1000);
  EXPECT_EQ(buffer_->GetOldestTime(), 1000U);
  EXPECT_TRUE(buffer_->IsBuffered(1000));
  EXPECT_FALSE(buffer_->IsBuffered(999));
  AdvanceMs(4999);
  EXPECT_TRUE(blocks_.empty());
  AdvanceMs(1);
  ASSERT_EQ(blocks_.size(), 1U);
  EXPECT_EQ(blocks_[0].firstTime, 1000U);
  EXPECT_EQ(blocks_[0].times, std::vector<uint64_t>{1000});
  EXPECT_EQ(buffer_->GetOldestTime(), AuditRecordBuffer::kNoTime);
  AdvanceMs(5000);
  EXPECT_EQ(blocks_.size(), 1U);  // nothing held, nothing written
}

TEST_F(AuditRecordBufferTest, AFullHalfIsWrittenAtOnceAndPostponesTheTimer) {
  Start(2 * LineSize());
  // The timer was due at 5000 ms. The full half is written at 3000 ms, which moves the deadline to
  // 8000 ms: nothing happens at 5000, and record 1002 goes out at 8000.
  AdvanceMs(3000);
  Put(1000);
  EXPECT_TRUE(blocks_.empty());
  Put(1001);
  ASSERT_EQ(blocks_.size(), 1U);
  EXPECT_EQ(blocks_[0].times, (std::vector<uint64_t>{1000, 1001}));
  Put(1002);
  AdvanceMs(2000);  // when the timer would have fired without the restart
  EXPECT_EQ(blocks_.size(), 1U);
  AdvanceMs(3000);
  ASSERT_EQ(blocks_.size(), 2U);
  EXPECT_EQ(blocks_[1].times, std::vector<uint64_t>{1002});
}

TEST_F(AuditRecordBufferTest, EachMonthIsABlockOfItsOwn) {
  Start(1000000);
  const uint64_t jan = CalendarToMicros(2025, 1, 31);
  const uint64_t feb = CalendarToMicros(2025, 2, 1);
  const uint64_t mar = CalendarToMicros(2025, 3, 1);
  // One hour before the year ends, so the first boundary changes the year as well as the month.
  const uint64_t dec = CalendarToMicros(2024, 12, 31) + 23 * kHour;
  for (uint64_t time : {dec, jan, jan + 1, feb, feb + kHour, mar, mar + 1}) {
    Put(time);
  }
  AdvanceMs(5000);
  ASSERT_EQ(blocks_.size(), 4U);
  const std::vector<std::pair<uint64_t, std::vector<uint64_t>>> expected = {
      {dec, {dec}}, {jan, {jan, jan + 1}}, {feb, {feb, feb + kHour}}, {mar, {mar, mar + 1}}};
  for (size_t index = 0; index < expected.size(); ++index) {
    EXPECT_EQ(blocks_[index].firstTime, expected[index].first) << index;
    EXPECT_EQ(blocks_[index].times, expected[index].second) << index;
  }
  // The cleared half takes months again from its first chunk.
  Put(mar + 2);
  // An earlier month after a later one also begins a new block, and blocks go out in order of
  // arrival, not sorted by month.
  Put(feb + 2);
  AdvanceMs(5000);
  ASSERT_EQ(blocks_.size(), 6U);
  EXPECT_EQ(blocks_[4].times, std::vector<uint64_t>{mar + 2});
  EXPECT_EQ(blocks_[5].times, std::vector<uint64_t>{feb + 2});
}

TEST_F(AuditRecordBufferTest, RecordsArrivingDuringAWriteOutFillTheOtherHalf) {
  Start(2 * LineSize());
  Put(1000);
  std::vector<uint64_t> seen;
  // Runs inside the write that Put(1001) sets off, so these records land while the first half is
  // still being written. Record 2002 goes into a half that is already full: during a write-out a
  // half may grow past its capacity rather than refuse records.
  duringWrite_ = [&] {
    Put(2000);
    Put(2001);  // full, but a write-out is running: no second one starts
    EXPECT_EQ(blocks_.size(), 1U);
    // The half being written still answers, before the receiving one.
    EXPECT_EQ(buffer_->GetOldestTime(), 1000U);
    seen = Times(All());
    EXPECT_EQ(Times(buffer_->Get({0, AuditRecordBuffer::kNoTime}, {3})), (std::vector<uint64_t>{1000, 1001, 2000}));
    Put(2002);
  };
  Put(1001);
  // The half that filled while waiting was written right after.
  ASSERT_EQ(blocks_.size(), 2U);
  EXPECT_EQ(blocks_[0].times, (std::vector<uint64_t>{1000, 1001}));
  EXPECT_EQ(blocks_[1].times, (std::vector<uint64_t>{2000, 2001, 2002}));
  EXPECT_EQ(seen, (std::vector<uint64_t>{1000, 1001, 2000, 2001}));
  EXPECT_FALSE(buffer_->IsFlushing());
}

TEST_F(AuditRecordBufferTest, QueriesTakeTheRangeOlderHalfFirstUpToTheLimit) {
  Start(1000000);
  for (uint64_t time : {10, 20, 30, 40}) {
    Put(time);
  }
  // Each case is from, to, limit and the expected times. The range includes its start and excludes
  // its end: 20 to 40 gives 20 and 30, 0 to 10 gives nothing, 40 to 41 gives 40. A limit of 0
  // yields no records.
  const std::vector<std::tuple<uint64_t, uint64_t, uint64_t, std::vector<uint64_t>>> cases = {
      {0, 100, 100, {10, 20, 30, 40}},
      {20, 40, 100, {20, 30}},
      {0, 100, 2, {10, 20}},
      {25, 26, 100, {}},
      {0, 10, 100, {}},
      {40, 41, 100, {40}},
      {0, 100, 0, {}},
  };
  for (const auto& [from, to, limit, times] : cases) {
    EXPECT_EQ(Times(buffer_->Get({from, to}, {limit})), times) << from << " " << to << " " << limit;
  }
  // The walk ends at the first record past the range, also when a later one
  // would be inside it again.
  Put(15);
  // Record 40 lies past 35 and ends the walk before 15 is reached.
  EXPECT_EQ(Times(buffer_->Get({0, 35}, {100})), (std::vector<uint64_t>{10, 20, 30}));
}

TEST_F(AuditRecordBufferTest, StopWritesOutOnceAndLaterRecordsGoStraightThrough) {
  Start(1000000);
  Put(1000);
  Put(1001);
  buffer_->Stop();
  ASSERT_EQ(blocks_.size(), 1U);
  EXPECT_EQ(blocks_[0].times, (std::vector<uint64_t>{1000, 1001}));
  buffer_->Stop();
  EXPECT_EQ(blocks_.size(), 1U);
  // Accepted while the store stops: written, not left for a half to fill.
  Put(1002);
  ASSERT_EQ(blocks_.size(), 2U);
  EXPECT_EQ(blocks_[1].times, std::vector<uint64_t>{1002});
  AdvanceMs(10000);  // the timer is gone
  EXPECT_EQ(blocks_.size(), 2U);
}

TEST_F(AuditRecordBufferTest, AFailedWriteOutIsRetriedOldestFirstWithoutDuplicates) {
  Start(1000000);
  const uint64_t jan = CalendarToMicros(2025, 1, 31);
  const uint64_t feb = CalendarToMicros(2025, 2, 1);
  Put(jan);
  Put(feb);
  failures_ = 1;
  // January's block fails and February's is not tried after it. The exception passes through the
  // dispatcher, yet the timer keeps running, as the retry 5000 ms later shows.
  EXPECT_THROW(AdvanceMs(5000), std::runtime_error);
  EXPECT_FALSE(buffer_->IsFlushing());
  EXPECT_TRUE(blocks_.empty());
  EXPECT_EQ(buffer_->GetOldestTime(), jan);
  Put(feb + 1);
  EXPECT_EQ(Times(All()), (std::vector<uint64_t>{jan, feb, feb + 1}));
  AdvanceMs(5000);
  ASSERT_EQ(blocks_.size(), 3U);
  EXPECT_EQ(blocks_[0].times, std::vector<uint64_t>{jan});
  // February comes out as two blocks: the kept half holds feb, while feb + 1 arrived after the
  // failure and went into the other half.
  EXPECT_EQ(blocks_[1].times, std::vector<uint64_t>{feb});
  EXPECT_EQ(blocks_[2].times, std::vector<uint64_t>{feb + 1});

  // The January block written, the February one failing: only February is
  // retried, and queries no longer see January.
  blocks_.clear();
  Put(jan + 5);
  Put(feb + 5);
  // Set from within the January write, after it has succeeded, so the failure hits the February
  // block that follows.
  duringWrite_ = [&] { failures_ = 1; };
  EXPECT_THROW(AdvanceMs(5000), std::runtime_error);
  ASSERT_EQ(blocks_.size(), 1U);
  EXPECT_EQ(buffer_->GetOldestTime(), feb + 5);
  EXPECT_EQ(Times(All()), std::vector<uint64_t>{feb + 5});
  AdvanceMs(5000);
  ASSERT_EQ(blocks_.size(), 2U);
  EXPECT_EQ(blocks_[1].times, std::vector<uint64_t>{feb + 5});
  EXPECT_EQ(buffer_->GetOldestTime(), AuditRecordBuffer::kNoTime);
}

TEST_F(AuditRecordBufferTest, WritesKeepFailingWithoutTheBufferGrowingWithoutBound) {
  LogCapture log("AuditorFileStore");
  Start(2 * LineSize());
  failures_ = 1000;
  Put(1001);
  EXPECT_THROW(Put(1002), std::runtime_error);  // full: the write-out fails, its half is kept
  // Goes into the other half without filling it, so no write is attempted and nothing throws.
  Put(1003);
  EXPECT_EQ(Times(All()), (std::vector<uint64_t>{1001, 1002, 1003}));
  // Full again while the older half still fails: the older half goes.
  EXPECT_THROW(Put(1004), std::runtime_error);
  EXPECT_EQ(log.Count(3, "Audit records lost after failed writes: 2: disk full"), 1) << log.Joined();
  EXPECT_EQ(Times(All()), (std::vector<uint64_t>{1003, 1004}));
  failures_ = 0;
  AdvanceMs(5000);
  ASSERT_EQ(blocks_.size(), 1U);
  EXPECT_EQ(blocks_[0].times, (std::vector<uint64_t>{1003, 1004}));
  EXPECT_TRUE(All().empty());
}

}  // namespace
