#include "Common/Kelsum/VersionVector.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <limits>
#include <sstream>
#include <string>
#include <utility>

#include "Common/Exceptions.h"
#include "unit/Common/VersionTestSupport.h"

namespace {

// Builds a vector from (node, counter) pairs through Add.
VersionVector Make(std::initializer_list<std::pair<NodeId, uint64_t>> entries) {
  VersionVector vector;
  for (const auto& [node, counter] : entries) {
    vector.Add(Version(node, counter));
  }
  return vector;
}

std::string Text(const VersionVector& vector) {
  std::ostringstream stream;
  stream << vector;
  return stream.str();
}

// ---- Insertion, update and lookup ----------------------------------------------

TEST(VersionVectorTest, AddKeepsNodeOrderAndRefusesDuplicates) {
  VersionVector vector = Make({{3, 1}, {9, 1}});
  EXPECT_EQ(vector.Add(Version(7, 4)), 1u);
  EXPECT_EQ(vector.Add(Version(0xFFFFFFFF, 2)), 3u);  // unsigned order: last
  EXPECT_EQ(vector.Add(Version(0, 2)), 0u);
  EXPECT_EQ(Text(vector), "{0:2, 3:1, 7:4, 9:1, 4294967295:2}");

  const Thrown error = ThrownBy<VersionIdError>([&] { vector.Add(Version(7, 99)); });
  EXPECT_EQ(error.message, "The ID already exists in the version vector.");
  EXPECT_TRUE(error.extras.empty());
  EXPECT_EQ(vector.GetCounterOf(7), 4u);
  EXPECT_EQ(Text(vector), "{0:2, 3:1, 7:4, 9:1, 4294967295:2}");
}

TEST(VersionVectorTest, UpdateSetsAnExistingCounterEvenLower) {
  VersionVector vector = Make({{1, 5}, {4, 2}});
  vector.Update(1, 3);
  EXPECT_EQ(vector.GetCounterOf(1), 3u);
  vector.Update(4, 10);
  EXPECT_EQ(vector.Get(4), 10u);

  const Thrown error = ThrownBy<VersionIdError>([&] { vector.Update(2, 1); });
  EXPECT_EQ(error.message, "The ID do not exist in the version vector.");
  EXPECT_FALSE(vector.HasNode(2));
  EXPECT_EQ(Text(vector), "{1:3, 4:10}");
}

TEST(VersionVectorTest, LookupsOfMissingNodes) {
  const VersionVector vector = Make({{2, 5}, {8, 0}});
  size_t position = 99;
  EXPECT_TRUE(vector.TryGet(8, &position));
  EXPECT_EQ(position, 1u);
  EXPECT_TRUE(vector.HasNode(8));  // a zero counter is still an entry
  EXPECT_FALSE(vector.TryGet(5, &position));
  EXPECT_EQ(position, 1u);  // where node 5 would be inserted
  EXPECT_FALSE(vector.TryGet(9, &position));
  EXPECT_EQ(position, 2u);
  EXPECT_EQ(vector.GetCounterOf(5), 0u);
  EXPECT_EQ(vector.Get(1), 0u);
  EXPECT_FALSE(VersionVector().HasNode(0));
}

TEST(VersionVectorTest, SumCountersWraps) {
  EXPECT_EQ(VersionVector().SumCounters(), 0u);
  EXPECT_EQ(Make({{1, 5}, {2, 7}}).SumCounters(), 12u);
  EXPECT_EQ(Make({{1, std::numeric_limits<uint64_t>::max()}, {2, 3}}).SumCounters(), 2u);
}

// ---- Merging ----------------------------------------------------------------------

TEST(VersionVectorTest, MergeVersionNeverLowers) {
  VersionVector vector = Make({{1, 5}});
  vector.Merge(Version(1, 3));
  EXPECT_EQ(vector.GetCounterOf(1), 5u);
  vector.Merge(Version(1, 8));
  EXPECT_EQ(vector.GetCounterOf(1), 8u);
  vector.Merge(Version(0, 2));
  vector.Merge(Version(3, 0));
  EXPECT_EQ(Text(vector), "{0:2, 1:8, 3:0}");
}

struct MergeCase {
  VersionVector mine;
  VersionVector theirs;
  std::string expected;
};
void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.mine << " + " << c.theirs; }

class VersionVectorMergeTest : public testing::TestWithParam<MergeCase> {};

TEST_P(VersionVectorMergeTest, HoldsEveryNodeWithTheLargerCounter) {
  const MergeCase& c = GetParam();
  VersionVector merged = c.mine;
  merged.Merge(c.theirs);
  EXPECT_EQ(Text(merged), c.expected);
  // The other vector is unchanged, and merging is idempotent and symmetric.
  VersionVector again = merged;
  again.Merge(c.theirs);
  EXPECT_EQ(Text(again), c.expected);
  VersionVector otherWay = c.theirs;
  otherWay.Merge(c.mine);
  EXPECT_EQ(Text(otherWay), c.expected);
  EXPECT_TRUE(c.mine.IsCoveredBy(merged));
  EXPECT_TRUE(c.theirs.IsCoveredBy(merged));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VersionVectorMergeTest,
    testing::Values(MergeCase{Make({{1, 5}, {4, 2}}), Make({{1, 3}, {2, 8}, {9, 1}}), "{1:5, 2:8, 4:2, 9:1}"},
                    MergeCase{Make({}), Make({{1, 3}, {2, 8}}), "{1:3, 2:8}"},
                    MergeCase{Make({{1, 3}}), Make({}), "{1:3}"},
                    // Several entries of the other vector inside this vector's range.
                    MergeCase{Make({{1, 1}, {10, 1}}), Make({{2, 2}, {3, 3}, {5, 5}, {10, 0}, {11, 1}}),
                              "{1:1, 2:2, 3:3, 5:5, 10:1, 11:1}"},
                    MergeCase{Make({{5, 1}, {6, 1}}), Make({{1, 1}, {2, 2}}), "{1:1, 2:2, 5:1, 6:1}"},
                    MergeCase{Make({{0xFFFFFFFF, 1}}), Make({{0, 1}, {0x80000000, 2}}),
                              "{0:1, 2147483648:2, 4294967295:1}"}));

// ---- Coverage and equality ---------------------------------------------------------

struct CoverageCase {
  VersionVector a;
  VersionVector b;
  bool covered;
  bool strictly;
};
void PrintTo(const CoverageCase& c, std::ostream* os) { *os << c.a << " vs " << c.b; }

class VersionVectorCoverageTest : public testing::TestWithParam<CoverageCase> {};

TEST_P(VersionVectorCoverageTest, CoveredAndStrictlyCovered) {
  const CoverageCase& c = GetParam();
  EXPECT_EQ(c.a.IsCoveredBy(c.b), c.covered) << Text(c.a) << " by " << Text(c.b);
  EXPECT_EQ(c.a.IsStrictlyCoveredBy(c.b), c.strictly) << Text(c.a) << " by " << Text(c.b);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VersionVectorCoverageTest,
    testing::Values(CoverageCase{Make({{1, 5}}), Make({{1, 5}, {2, 1}}), true, true},
                    CoverageCase{Make({{1, 5}}), Make({{1, 5}}), true, false},
                    CoverageCase{Make({{1, 5}}), Make({{1, 6}}), true, true},
                    CoverageCase{Make({{1, 6}}), Make({{1, 5}}), false, false},
                    CoverageCase{Make({}), Make({{1, 0}}), true, true},
                    CoverageCase{Make({}), Make({}), true, false},
                    CoverageCase{Make({{1, 0}}), Make({}), false, false},
                    // An entry with counter 0 still has to be present in the other.
                    CoverageCase{Make({{1, 5}, {3, 0}}), Make({{1, 5}, {2, 9}}), false, false},
                    CoverageCase{Make({{2, 1}, {4, 1}}), Make({{1, 1}, {2, 1}, {3, 1}, {4, 2}}), true, true},
                    CoverageCase{Make({{2, 1}, {4, 3}}), Make({{1, 1}, {2, 1}, {3, 1}, {4, 2}}), false, false},
                    CoverageCase{Make({{2, 1}, {5, 1}}), Make({{2, 1}, {4, 1}}), false, false}));

TEST(VersionVectorTest, EqualitySkipsZeroCounters) {
  EXPECT_EQ(Make({{1, 5}, {2, 0}}), Make({{1, 5}}));
  EXPECT_EQ(Make({{1, 5}, {2, 0}}), Make({{1, 5}, {3, 0}}));
  EXPECT_EQ(Make({{0, 0}, {1, 5}}), Make({{1, 5}, {9, 0}}));
  EXPECT_EQ(Make({{1, 0}, {2, 0}}), EmptyVersionVector);
  EXPECT_FALSE(Make({{1, 5}}) == Make({{1, 4}}));
  EXPECT_FALSE(Make({{1, 5}}) == Make({{2, 5}}));
  EXPECT_FALSE(Make({{1, 5}}) == Make({{1, 5}, {2, 1}}));
  EXPECT_FALSE(Make({{1, 5}, {2, 1}}) == Make({{1, 5}}));
  EXPECT_NE(Make({{1, 1}}), EmptyVersionVector);
}

TEST(VersionVectorTest, TextForm) {
  EXPECT_EQ(Text(VersionVector()), "{}");
  EXPECT_EQ(Text(EmptyVersionVector), "{}");
  EXPECT_EQ(Text(Make({{7, 1234}, {9, 5}})), "{7:1234, 9:5}");
}

TEST(VersionVectorTest, CopiesAreDeep) {
  const VersionVector original = Make({{1, 5}});
  VersionVector copy = original;
  copy.Update(1, 9);
  copy.Add(Version(2, 1));
  EXPECT_EQ(Text(original), "{1:5}");
  EXPECT_EQ(Text(copy), "{1:9, 2:1}");
}

}  // namespace
