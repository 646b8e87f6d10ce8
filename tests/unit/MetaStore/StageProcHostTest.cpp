// The stage-level context of a stored-procedure run: what it adds to the
// answer, how the key, byte and time budgets cut it, and where a cut data
// set says to resume.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "Common/Exceptions.h"
#include "Common/Logging/LogLevel.h"
#include "Common/Logging/Logger.h"
#include "LogCapture.h"
#include "MetaStore/MetaStore/StageProcHost.h"
#include "unit/MetaStore/ProcTestSupport.h"

using MetaStoreCommonTest::T;
using namespace MetaStoreTest;

namespace {

constexpr uint64_t kNoLimit = UINT64_MAX;
constexpr int64_t kNoTimeLimit = std::numeric_limits<int64_t>::max();

struct StageProcHostTest : ::testing::Test {
  Logger logger{"MetaStore.Procedure"};
  const std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();

  StageProcHost MakeHost(uint64_t keyLimit, uint64_t byteLimit, int64_t timeLimitMs = kNoTimeLimit) {
    return StageProcHost(logger, {keyLimit, byteLimit}, timeLimitMs, clock);
  }
};

// The bytes of the first `count` entries of a data set.
uint64_t BytesOf(const std::vector<BoxedKeyValue>& entries, size_t count) {
  uint64_t bytes = 0;
  for (size_t i = 0; i < count; ++i) {
    bytes += entries[i].GetSize();
  }
  return bytes;
}

std::vector<std::string> Keys(int first, int last) {
  std::vector<std::string> keys;
  for (int number = first; number <= last; ++number) {
    keys.push_back(KeyText(AppKey(number)));
  }
  return keys;
}

const BoxedRange kWholeRange(AppKey(0), AppKey(99));

// The key budget against a data set of ten entries, at its boundaries: the
// limit exactly at the data, one under, one over; and the minimum of two
// entries that every limited read takes to make progress.
TEST_F(StageProcHostTest, KeyBudgetCutsTheDataSetAtItsBoundaries) {
  struct Case {
    uint64_t keyLimit;
    int taken;
    bool truncated;
  };
  const Case cases[] = {
      {10, 10, false},  // exactly at: everything, and nothing more to come
      {9, 9, true},     // one under: cut after the ninth
      {11, 10, false},  // one over
      {1, 2, true},     // a limited read always takes two
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keyLimit);
    StageProcHost host = MakeHost(c.keyLimit, kNoLimit);
    auto source = IteratorOver(AppEntries(0, 9));
    AddResultOutcome outcome = host.AddFetchResult(kWholeRange, AppKey(0), *source, true, false);
    EXPECT_EQ(outcome.isTruncated, c.truncated);
    StageProcResult result = host.TakeResult();
    ASSERT_EQ(result.results.size(), 1u);
    EXPECT_EQ(KeysOf(result.results[0].GetIterator()), Keys(0, c.taken - 1));
    if (c.truncated) {
      // The covered range ends at the last entry taken, which is the resume key.
      EXPECT_EQ(KeyText(outcome.resumeKey), KeyText(AppKey(c.taken - 1)));
      EXPECT_EQ(result.results[0].GetRange(), BoxedRange(AppKey(0), AppKey(c.taken - 1)));
    } else {
      EXPECT_FALSE(outcome.resumeKey.HasInnerKey());
      EXPECT_EQ(result.results[0].GetRange(), kWholeRange);
    }
  }
}

// The byte budget at the total of the first four entries: exactly at and one
// under stop after the fourth, one over takes a fifth.
TEST_F(StageProcHostTest, ByteBudgetCutsTheDataSetAtItsBoundaries) {
  const std::vector<BoxedKeyValue> entries = AppEntries(0, 9, 20);
  const uint64_t fourEntries = BytesOf(entries, 4);
  struct Case {
    uint64_t byteLimit;
    int taken;
  };
  const Case cases[] = {{fourEntries, 4}, {fourEntries - 1, 4}, {fourEntries + 1, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.byteLimit);
    StageProcHost host = MakeHost(kNoLimit, c.byteLimit);
    auto source = IteratorOver(entries);
    AddResultOutcome outcome = host.AddFetchResult(kWholeRange, AppKey(0), *source, true, false);
    EXPECT_TRUE(outcome.isTruncated);
    EXPECT_EQ(KeyText(outcome.resumeKey), KeyText(AppKey(c.taken - 1)));
    EXPECT_EQ(host.GetFetchResultBytes(), BytesOf(entries, c.taken));
    StageProcResult result = host.TakeResult();
    EXPECT_EQ(KeysOf(result.results[0].GetIterator()), Keys(0, c.taken - 1));
  }
}

// Once a budget is spent, a further data set is not read at all: it comes
// back truncated at its own start and leaves no trace in the answer. A limit
// of 0 is spent from the start.
TEST_F(StageProcHostTest, SpentBudgetRefusesFurtherDataSetsAtTheirStart) {
  struct Case {
    const char* name;
    uint64_t keyLimit;
    uint64_t byteLimit;
    bool firstSetAdded;
  };
  const Case cases[] = {
      {"zero keys", 0, kNoLimit, false},
      {"zero bytes", kNoLimit, 0, false},
      {"keys spent by the first set", 3, kNoLimit, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StageProcHost host = MakeHost(c.keyLimit, c.byteLimit);
    auto first = IteratorOver(AppEntries(0, 4));
    host.AddFetchResult(kWholeRange, AppKey(0), *first, true, false);
    const uint64_t bytesBefore = host.GetFetchResultBytes();

    auto second = IteratorOver(AppEntries(10, 14));
    second->MoveLast();
    AddResultOutcome outcome =
        host.AddFetchResult(BoxedRange(AppKey(10), AppKey(20)), AppKey(10), *second, true, false);
    EXPECT_TRUE(outcome.isTruncated);
    EXPECT_EQ(KeyText(outcome.resumeKey), KeyText(AppKey(10)));
    EXPECT_EQ(KeyText(second->GetKey()), KeyText(AppKey(14))) << "the refused iterator was read";
    EXPECT_EQ(host.GetFetchResultBytes(), bytesBefore);
    EXPECT_EQ(host.TakeResult().results.size(), c.firstSetAdded ? 1u : 0u);
  }
}

// Forcing adds a data set past a spent budget: without applyLimits all of
// it; with applyLimits nothing is left of the budget, so only the two
// entries that every limited read takes (an overrun budget must not wrap
// round into an unlimited one).
TEST_F(StageProcHostTest, ForcedDataSetsPassASpentBudget) {
  for (bool applyLimits : {false, true}) {
    SCOPED_TRACE(applyLimits);
    StageProcHost host = MakeHost(3, kNoLimit);
    auto first = IteratorOver(AppEntries(0, 9));
    host.AddFetchResult(kWholeRange, AppKey(0), *first, false, true);  // 10 keys against a limit of 3
    auto second = IteratorOver(AppEntries(20, 29));
    AddResultOutcome outcome = host.AddFetchResult(kWholeRange, AppKey(20), *second, applyLimits, true);
    StageProcResult result = host.TakeResult();
    ASSERT_EQ(result.results.size(), 2u);
    EXPECT_EQ(KeysOf(result.results[0].GetIterator()), Keys(0, 9));
    EXPECT_EQ(KeysOf(result.results[1].GetIterator()), applyLimits ? Keys(20, 21) : Keys(20, 29));
    EXPECT_EQ(outcome.isTruncated, applyLimits);
  }
}

// An empty data set covers from its fromKey to the end of its range; the
// result keeps only the requested range when that is the same.
TEST_F(StageProcHostTest, EmptyDataSetCoversFromItsStartToTheRangeEnd) {
  for (int from : {0, 5}) {
    SCOPED_TRACE(from);
    StageProcHost host = MakeHost(kNoLimit, kNoLimit);
    auto source = IteratorOver({});
    AddResultOutcome outcome = host.AddFetchResult(kWholeRange, AppKey(from), *source, true, false);
    EXPECT_FALSE(outcome.isTruncated);
    EXPECT_FALSE(outcome.resumeKey.HasInnerKey());
    StageProcResult result = host.TakeResult();
    ASSERT_EQ(result.results.size(), 1u);
    EXPECT_TRUE(KeysOf(result.results[0].GetIterator()).empty());
    EXPECT_EQ(result.results[0].GetRequestedRange(), kWholeRange);
    EXPECT_EQ(result.results[0].GetRange(), BoxedRange(AppKey(from), AppKey(99)));
  }
}

// A source that reports more than it delivered makes the data set truncated
// even though no limit cut it.
TEST_F(StageProcHostTest, SourceThatHasMoreTruncatesTheDataSet) {
  StageProcHost host = MakeHost(kNoLimit, kNoLimit);
  StagePersistentIterator limitedSource(
      [next = 0]() mutable { return next < 5 ? AppEntry(next++) : BoxedKeyValue(); },
      StagePersistentIterator::Limits{3, kNoLimit});
  ASSERT_TRUE(limitedSource.HasMore());
  AddResultOutcome outcome = host.AddFetchResult(kWholeRange, AppKey(0), limitedSource, true, false);
  EXPECT_TRUE(outcome.isTruncated);
  EXPECT_EQ(KeyText(outcome.resumeKey), KeyText(AppKey(2)));
}

// Entries answered by other means count against the same budgets, each with
// the boxing overhead of one entry on top of its own bytes.
TEST_F(StageProcHostTest, AccountedEntriesSpendTheBudgets) {
  const Tuple key = T("key");
  const Tuple value = T("value");
  StageProcHost probe = MakeHost(kNoLimit, kNoLimit);
  const uint64_t cost = probe.GetEntryOverhead() + key.DataSize() + value.DataSize();

  struct Case {
    const char* name;
    uint64_t keyLimit;
    uint64_t byteLimit;
    bool spent;
  };
  const Case cases[] = {
      {"bytes exactly at", kNoLimit, 2 * cost, true},
      {"bytes one over", kNoLimit, 2 * cost + 1, false},
      {"keys exactly at", 2, kNoLimit, true},
      {"keys one over", 3, kNoLimit, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StageProcHost host = MakeHost(c.keyLimit, c.byteLimit);
    host.AccountKeyValue(key, value);
    host.AccountKeyValue(key, value);
    auto source = IteratorOver(AppEntries(0, 0));
    EXPECT_EQ(host.AddFetchResult(kWholeRange, AppKey(0), *source, true, false).isTruncated, c.spent);
    // Accounted entries are not fetch-result bytes.
    EXPECT_EQ(host.GetFetchResultBytes(), c.spent ? 0u : AppEntry(0).GetSize());
  }
}

// The overhead is the encoded size of an empty application entry with both
// versions 1:1 and state 1: key (index, empty key) and value (empty value,
// two versions, state byte).
TEST_F(StageProcHostTest, EntryOverheadIsTheSizeOfAnEmptyBoxedEntry) {
  BoxedValue value{Tuple()};
  value.SetSecondElement(Version(1, 1));
  value.SetThirdElement(Version(1, 1));
  value.SetFourthElementByte(1);
  const BoxedKey key(BoxedIndex::App, Tuple());
  StageProcHost host = MakeHost(kNoLimit, kNoLimit);
  EXPECT_EQ(host.GetEntryOverhead(), key.GetBoxedTuple().DataSize() + value.GetBoxedTuple().DataSize());
  EXPECT_GT(host.GetEntryOverhead(), 0u);
}

// The time budget runs from the host's creation, in whole milliseconds.
TEST_F(StageProcHostTest, TimeLimitIsReachedOnceItsMillisecondsHavePassed) {
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  struct Case {
    int64_t limitMs;
    microseconds elapsed;
    bool reached;
  };
  const Case cases[] = {
      {1500, milliseconds(1499), false},
      {1500, milliseconds(1500) - microseconds(1), false},  // 1499.999 ms counts as 1499
      {1500, milliseconds(1500), true},
      {1500, milliseconds(1501), true},
      {0, microseconds(0), true},
      {kNoTimeLimit, std::chrono::hours(24 * 365 * 100), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limitMs);
    StageProcHost host = MakeHost(kNoLimit, kNoLimit, c.limitMs);
    clock->Advance(c.elapsed);
    EXPECT_EQ(host.IsTimeLimitReached(), c.reached) << c.elapsed.count() << " us";
  }
}

// The answer is moved out whole; its store time and extra value are zero.
TEST_F(StageProcHostTest, TakeResultMovesTheAnswerOut) {
  StageProcHost host = MakeHost(kNoLimit, kNoLimit);
  host.SetResult(T("first"));
  host.SetResult(T("value"));
  host.SetSecondResult(T("second"));
  auto source = IteratorOver(AppEntries(0, 2));
  host.AddFetchResult(kWholeRange, AppKey(0), *source, true, false);

  StageProcResult result = host.TakeResult();
  EXPECT_EQ(result.value.ToString(), T("value").ToString());
  EXPECT_EQ(result.secondValue.ToString(), T("second").ToString());
  ASSERT_EQ(result.results.size(), 1u);
  EXPECT_EQ(KeysOf(result.results[0].GetIterator()), Keys(0, 2));
  EXPECT_EQ(result.storeTime.start, Version());
  EXPECT_EQ(result.storeTime.current, Version());
  EXPECT_EQ(result.extraValue, 0u);
  EXPECT_TRUE(host.TakeResult().results.empty());
}

// A data set whose entries cannot be read leaves the answer and the
// budgets as they were.
TEST_F(StageProcHostTest, UnreadableDataSetLeavesNothingBehind) {
  StageProcHost host = MakeHost(kNoLimit, kNoLimit);
  std::vector<BoxedKeyValue> entries = AppEntries(0, 1);
  const std::string garbage("\xff\xff\xff", 3);
  entries.emplace_back(ConstTuple(garbage), AppEntry(3).GetValue().GetBoxedTuple());
  auto source = IteratorOver(std::move(entries));
  EXPECT_THROW(host.AddFetchResult(kWholeRange, AppKey(0), *source, true, false), BadValueException);
  EXPECT_EQ(host.GetFetchResultBytes(), 0u);
  EXPECT_TRUE(host.TakeResult().results.empty());
}

// Each data set is traced under the stage's logger with the range it covers
// and the running totals.
TEST_F(StageProcHostTest, EachDataSetIsTracedWithItsCoveredRangeAndTotals) {
  ScopedRootLevel level(static_cast<int>(LogLevel::kTrace));
  LogCapture capture("MetaStore.Procedure");
  const std::vector<BoxedKeyValue> entries = AppEntries(0, 4);
  StageProcHost host = MakeHost(3, kNoLimit);
  auto source = IteratorOver(entries);
  host.AddFetchResult(kWholeRange, AppKey(0), *source, true, false);
  const std::string expected = "Added storedProc result; range: " + BoxedRange(AppKey(0), AppKey(2)).ToString() +
                               ", currentKeys: 3, currentSize: " + std::to_string(BytesOf(entries, 3)) +
                               " isTruncated=1";
  EXPECT_EQ(capture.Count(static_cast<int>(LogLevel::kTrace), expected), 1) << capture.Joined();
}

}  // namespace
