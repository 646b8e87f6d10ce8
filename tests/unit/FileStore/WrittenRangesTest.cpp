// The record of the byte ranges a node wrote: writes join where they touch
// or overlap, a cut ends what lies past the new end, and a range lives until
// the hub holds the node's changes up to the stamp its write-back got.
#include "FileStore/WrittenRanges.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace written_ranges_test {

using FileStore::OffsetInterval;
using FileStore::WrittenRanges;

const FileId kRecorded(40, 1);
const FileId kBeside(40, 2);
const SecureString kWriteKey(32, 'k');

std::vector<OffsetInterval> RangesOf(const WrittenRanges& record, const FileId& file = kRecorded) {
  return record.Peek(file).ranges;
}

TEST(WrittenRangesTest, WritesJoinWhereTheyTouchOrOverlapAndACutEndsWhatLiesPastTheEnd) {
  struct Step {
    const char* name;
    enum { Write, Cut } kind;
    OffsetInterval interval;  ///< the written bytes; the cut's new end as begin
    std::vector<OffsetInterval> expected;
  };
  const Step kSteps[] = {
      {"a first write", Step::Write, {100, 200}, {{100, 200}}},
      {"one apart", Step::Write, {300, 400}, {{100, 200}, {300, 400}}},
      {"touching the first", Step::Write, {200, 250}, {{100, 250}, {300, 400}}},
      {"over both and the gap", Step::Write, {150, 350}, {{100, 400}}},
      {"inside", Step::Write, {120, 130}, {{100, 400}}},
      {"before, apart", Step::Write, {0, 10}, {{0, 10}, {100, 400}}},
      {"a cut inside the second", Step::Cut, {250, 0}, {{0, 10}, {100, 250}}},
      {"a cut between the two", Step::Cut, {50, 0}, {{0, 10}}},
      {"a cut at the end of the last", Step::Cut, {10, 0}, {{0, 10}}},
      {"a cut to nothing", Step::Cut, {0, 0}, {}},
  };
  WrittenRanges record;
  record.Add(kBeside, {5, 6}, kWriteKey);
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.name);
    if (step.kind == Step::Write) {
      record.Add(kRecorded, step.interval, kWriteKey);
    } else {
      record.Cut(kRecorded, step.interval.begin);
    }
    EXPECT_EQ(RangesOf(record), step.expected);
  }
  EXPECT_FALSE(record.HasFresh(kRecorded));
  EXPECT_EQ(RangesOf(record, kBeside), (std::vector<OffsetInterval>{{5, 6}})) << "another file's are its own";
  EXPECT_EQ(record.Peek(kBeside).key, kWriteKey);
}

TEST(WrittenRangesTest, ARangeLivesUntilTheHubHoldsTheChangesUpToItsStamp) {
  WrittenRanges record;
  record.Add(kRecorded, {0, 10}, kWriteKey);
  EXPECT_TRUE(record.HasFresh(kRecorded));
  record.EndAtHub(kRecorded, Version(1, 1000));
  EXPECT_EQ(RangesOf(record), (std::vector<OffsetInterval>{{0, 10}})) << "a fresh range is not written back yet";
  record.Stamp(kRecorded, Version(1, 5));
  EXPECT_FALSE(record.HasFresh(kRecorded));
  record.Add(kRecorded, {20, 30}, kWriteKey);
  record.Stamp(kRecorded, Version(1, 7));
  record.Add(kRecorded, {5, 25}, kWriteKey);
  EXPECT_EQ(record.StampCount(kRecorded), 2u);
  EXPECT_EQ(RangesOf(record), (std::vector<OffsetInterval>{{0, 30}})) << "every range, whatever its stamp";
  EXPECT_EQ(record.PeekFresh(kRecorded).ranges, (std::vector<OffsetInterval>{{5, 25}}))
      << "only what was written since the last stamp";
  EXPECT_EQ(record.PeekFresh(kRecorded).key, kWriteKey);
  EXPECT_TRUE(record.PeekFresh(kBeside).ranges.empty());

  record.EndAtHub(kRecorded, Version(1, 4));
  EXPECT_EQ(record.StampCount(kRecorded), 2u) << "the hub holds neither stamp";
  record.EndAtHub(kRecorded, Version(1, 5));
  EXPECT_EQ(record.StampCount(kRecorded), 1u);
  EXPECT_EQ(RangesOf(record), (std::vector<OffsetInterval>{{5, 30}}))
      << "the bytes written again after the first stamp stay";
  record.EndAtHub(kRecorded, Version(1, 9));
  EXPECT_EQ(RangesOf(record), (std::vector<OffsetInterval>{{5, 25}})) << "the fresh range stays";
  record.Stamp(kRecorded, Version(1, 9));
  record.EndAtHub(kRecorded, Version(1, 9));
  EXPECT_TRUE(RangesOf(record).empty());
  EXPECT_EQ(record.StampCount(kRecorded), 0u);
}

TEST(WrittenRangesTest, AStampNoLaterThanTheLastJoinsIt) {
  WrittenRanges record;
  record.Add(kRecorded, {0, 10}, kWriteKey);
  record.Stamp(kRecorded, Version(1, 5));
  record.Add(kRecorded, {10, 20}, kWriteKey);
  record.Stamp(kRecorded, Version(1, 5));
  EXPECT_EQ(record.StampCount(kRecorded), 1u);
  record.EndAtHub(kRecorded, Version(1, 5));
  EXPECT_TRUE(RangesOf(record).empty());
  record.Add(kRecorded, {0, 1}, kWriteKey);
  record.Forget(kRecorded);
  EXPECT_TRUE(RangesOf(record).empty());
}

// A write-back carries some blocks of a file: only the bytes of those are
// stamped, the rest stays fresh for the write-back of its own blocks.
TEST(WrittenRangesTest, AStampWithinSpansStampsOnlyTheirBytes) {
  WrittenRanges record;
  record.Add(kRecorded, {10, 30}, kWriteKey);
  record.Add(kRecorded, {50, 60}, kWriteKey);
  record.Add(kRecorded, {90, 130}, kWriteKey);
  const std::vector<OffsetInterval> nothing{{60, 90}};
  record.Stamp(kRecorded, Version(1, 3), &nothing);
  EXPECT_EQ(record.StampCount(kRecorded), 0u) << "no fresh byte lies in the span";
  const std::vector<OffsetInterval> carried{{0, 20}, {40, 100}};
  record.Stamp(kRecorded, Version(1, 5), &carried);
  EXPECT_EQ(record.PeekFresh(kRecorded).ranges, (std::vector<OffsetInterval>{{20, 30}, {100, 130}}));
  EXPECT_EQ(RangesOf(record), (std::vector<OffsetInterval>{{10, 30}, {50, 60}, {90, 130}}));
  record.EndAtHub(kRecorded, Version(1, 5));
  EXPECT_EQ(RangesOf(record), (std::vector<OffsetInterval>{{20, 30}, {100, 130}}))
      << "what the write-back did not carry lives on";
  record.Stamp(kRecorded, Version(1, 6));
  EXPECT_FALSE(record.HasFresh(kRecorded));
}

// Another node's version left this node's ranges alone where each byte
// there is one this node's writes found (outside the ranges then), wrote
// before (found over them by a later write), writes now, or, past the end
// the file had, a zero; nothing is known of what a write that read nothing
// covered. A cut lies apart from no change until the hub holds it.
TEST(WrittenRangesTest, AnotherVersionLeftTheRangesAloneWhereItHoldsBytesTheyKnow) {
  WrittenRanges record;
  record.Add(kRecorded, {0, 300}, kWriteKey, 0);
  record.Stamp(kRecorded, Version(1, 5));
  record.Add(kRecorded, {400, 410}, kWriteKey, 500, {{400, std::string(10, 'f')}});
  record.Add(kRecorded, {400, 410}, kWriteKey, 500, {{400, std::string(10, 'w')}});
  record.Add(kRecorded, {450, 460}, kWriteKey, 500);
  const struct {
    const char* name;
    uint64_t offset;
    std::string theirs;
    std::string ours;
    bool agrees;
  } kCases[] = {
      {"what the first write found", 400, std::string(10, 'f'), std::string(10, 'o'), true},
      {"what an earlier write wrote", 400, std::string(10, 'w'), std::string(10, 'o'), true},
      {"what the ranges hold now", 400, std::string(10, 'o'), std::string(10, 'o'), true},
      {"a mix of the three", 400, "fwofwofwof", std::string(10, 'o'), true},
      {"a byte of their own", 400, "ffffxfffff", std::string(10, 'o'), false},
      {"zeros past the end the file had", 100, std::string(50, '\0'), std::string(50, 'o'), true},
      {"their bytes past that end", 100, std::string(50, 't'), std::string(50, 'o'), false},
      {"a write that read nothing", 450, std::string(10, 'f'), std::string(10, 'o'), false},
  };
  const WrittenRanges::Known known = record.KnownOf(kRecorded);
  for (const auto& c : kCases) {
    EXPECT_EQ(WrittenRanges::Agrees({&known}, c.offset, c.theirs, c.ours), c.agrees) << c.name;
  }
  const WrittenRanges::Known beside = record.KnownOf(kBeside);
  EXPECT_FALSE(WrittenRanges::Agrees({&beside}, 0, "t", "o")) << "a file without ranges knows nothing";
  EXPECT_TRUE(WrittenRanges::Agrees({&beside, &known}, 400, "ffffwwwwoo", std::string(10, 'o')))
      << "what either record knows";

  EXPECT_FALSE(record.HoldsCut(kRecorded));
  record.NoteCut(kRecorded, Version(1, 8));
  EXPECT_TRUE(record.HoldsCut(kRecorded));
  record.Cut(kRecorded, 0);
  EXPECT_TRUE(record.Holds(kRecorded)) << "the cut lives on without ranges";
  record.EndAtHub(kRecorded, Version(1, 7));
  EXPECT_TRUE(record.HoldsCut(kRecorded));
  record.EndAtHub(kRecorded, Version(1, 8));
  EXPECT_FALSE(record.HoldsCut(kRecorded));
  EXPECT_FALSE(record.Holds(kRecorded));
}

// A write of a range reaches the hub and its range is forgotten; the next
// write of the same range covers it to the file's end, so it reads nothing
// there. Another node's version made on the first write holds that write's
// bytes at the range: it left them alone, and the next write goes on top.
TEST(WrittenRangesTest, ANodesOwnEarlierWriteAtTheHubCountsAsLeftAlone) {
  WrittenRanges record;
  const std::string first(100, 'a');
  const std::string second(100, 'b');
  record.Add(kRecorded, {0, 100}, kWriteKey, 0, {}, MemRange(first.data(), first.size()));
  record.Stamp(kRecorded, Version(1, 5));
  record.EndAtHub(kRecorded, Version(1, 5));
  EXPECT_FALSE(record.Holds(kRecorded)) << "the range is at the hub";
  record.Add(kRecorded, {0, 100}, kWriteKey, 100, {}, MemRange(second.data(), second.size()));
  const WrittenRanges::Known known = record.KnownOf(kRecorded);
  EXPECT_TRUE(WrittenRanges::Agrees({&known}, 0, first, second)) << "this node's own first write";
  EXPECT_FALSE(WrittenRanges::Agrees({&known}, 0, std::string(100, 'x'), second)) << "bytes of the other's";
  record.Forget(kRecorded);
  const WrittenRanges::Known forgotten = record.KnownOf(kRecorded);
  EXPECT_FALSE(WrittenRanges::Agrees({&forgotten}, 0, first, second)) << "a file forgotten keeps nothing";
}

}  // namespace written_ranges_test
