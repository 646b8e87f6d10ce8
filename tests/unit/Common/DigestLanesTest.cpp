#include "Common/Utils/DigestLanes.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Bytes that differ per range and per position, so a lane that picks up a
// neighbour's word or a wrong padding shows in the digest.
std::string Bytes(size_t size, size_t seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>((i * 131 + seed * 7 + 1) & 0xff);
  }
  return bytes;
}

MemRange View(const std::string& bytes) { return MemRange(bytes.data(), bytes.size()); }

// The reference: one digest per range.
Digest Expected(const std::vector<std::string>& ranges) {
  Digest sum{};
  for (const std::string& range : ranges) {
    XorDigestInto(View(range), sum);
  }
  return sum;
}

Digest Lanes(const std::vector<std::string>& ranges) {
  DigestLanes lanes;
  Digest sum{};
  for (const std::string& range : ranges) {
    lanes.Add(View(range), sum);
  }
  lanes.Finish(sum);
  return sum;
}

TEST(DigestLanesTest, EachLengthGivesTheDigestOfItsBytes) {
  // Every length up to past the longest the lanes take: the padding
  // boundaries at 55/56 and 119/120 bytes and the hand-over at 247/248.
  for (size_t size = 0; size <= 300; ++size) {
    SCOPED_TRACE(size);
    const std::vector<std::string> one = {Bytes(size, size)};
    EXPECT_EQ(Lanes(one), Expected(one));
  }
}

TEST(DigestLanesTest, KnownDigest) {
  Digest sum{};
  DigestLanes lanes;
  const std::string abc = "abc";
  lanes.Add(View(abc), sum);
  lanes.Finish(sum);
  EXPECT_EQ(FormatDigest(sum), "90-01-50-98-3C-D2-4F-B0-D6-96-3F-7D-28-E1-7F-72");
}

TEST(DigestLanesTest, ManyRangesOfMixedLengthsXorLikeOneDigestEach) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
  };
  std::vector<Case> cases = {
      {"one lane short of a group", {40, 41, 42, 43, 44, 45, 46}},
      {"a full group", {40, 41, 42, 43, 44, 45, 46, 47}},
      {"a full group and one more", {40, 41, 42, 43, 44, 45, 46, 47, 48}},
      {"every block count mixed", {}},
  };
  for (size_t i = 0; i < 70; ++i) {
    cases.back().sizes.push_back((i * 37) % 280);
  }
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    std::vector<std::string> ranges;
    for (size_t i = 0; i < test.sizes.size(); ++i) {
      ranges.push_back(Bytes(test.sizes[i], i));
    }
    EXPECT_EQ(Lanes(ranges), Expected(ranges));
  }
}

TEST(DigestLanesTest, ReusedAfterFinishStartsEmpty) {
  DigestLanes lanes;
  const std::vector<std::string> first = {Bytes(10, 1), Bytes(70, 2), Bytes(10, 3)};
  const std::vector<std::string> second = {Bytes(20, 4)};
  Digest sum{};
  for (const std::string& range : first) {
    lanes.Add(View(range), sum);
  }
  lanes.Finish(sum);
  EXPECT_EQ(sum, Expected(first));
  Digest again{};
  lanes.Add(View(second[0]), again);
  lanes.Finish(again);
  EXPECT_EQ(again, Expected(second));
}

}  // namespace
