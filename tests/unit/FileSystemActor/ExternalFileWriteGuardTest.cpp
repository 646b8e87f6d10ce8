// The write guard of external files on its own: which accesses it lets
// through, how often it asks whether a file is external, and which verdicts
// its bounded recency cache keeps. The question it asks is answered from a
// set of external ids that counts the questions.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <stdexcept>

#include "FileSystem/Actor/ExternalFileWriteGuard.h"

namespace {

FileId Id(uint64_t n) { return FileId(n, 1); }

struct Layouts {
  bool IsExternal(const FileId& id) {
    // Counted before the lookup, so questions about ordinary files count as well.
    ++questions;
    return external.count(id) != 0;
  }
  std::set<FileId> external;
  int questions = 0;
};

class ExternalFileWriteGuardTest : public ::testing::Test {
 protected:
  Layouts layouts_;
  // The lambda reads the fixture's set at call time, so ids a test assigns later are seen. The set
  // is declared first and so outlives the guard.
  ExternalFileWriteGuard guard_{[this](const FileId& id) { return layouts_.IsExternal(id); }};
};

TEST_F(ExternalFileWriteGuardTest, EveryAccessWithTheWriteBitIsRefusedForAnExternalFileAndNoneForAnOrdinaryOne) {
  layouts_.external = {Id(7)};
  struct Case {
    DesiredAccess::Type access;
    bool writes;
  };
  const Case cases[] = {
      {0, false},
      {DesiredAccess::kRead, false},
      {DesiredAccess::kParentWrite, false},
      {DesiredAccess::kRead | DesiredAccess::kParentWrite, false},
      {DesiredAccess::kWrite, true},
      {DesiredAccess::kRead | DesiredAccess::kWrite, true},
      {DesiredAccess::kWrite | DesiredAccess::kParentWrite, true},
      {DesiredAccess::kRead | DesiredAccess::kWrite | DesiredAccess::kParentWrite, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.access);
    EXPECT_EQ(guard_.Allows(Id(7), c.access), !c.writes);
    // Id 8 is not in the set, so even the accesses refused for id 7 must pass here.
    EXPECT_TRUE(guard_.Allows(Id(8), c.access));
  }
}

TEST_F(ExternalFileWriteGuardTest, AnAccessThatDoesNotWriteNeitherAsksNorFillsTheCache) {
  layouts_.external = {Id(7)};
  EXPECT_TRUE(guard_.Allows(Id(7), DesiredAccess::kRead));
  EXPECT_EQ(layouts_.questions, 0);
  EXPECT_EQ(guard_.Size(), 0u);
}

TEST_F(ExternalFileWriteGuardTest, ASecondWriteOfTheSameFileIsJudgedWithoutAskingAgain) {
  layouts_.external = {Id(7)};
  EXPECT_FALSE(guard_.Allows(Id(7), DesiredAccess::kWrite));
  EXPECT_FALSE(guard_.Allows(Id(7), DesiredAccess::kRead | DesiredAccess::kWrite));
  EXPECT_TRUE(guard_.Allows(Id(8), DesiredAccess::kWrite));
  EXPECT_TRUE(guard_.Allows(Id(8), DesiredAccess::kWrite));
  // Four calls, two files: one question for id 7 and one for id 8, so a writable verdict is cached
  // just like a refusal.
  EXPECT_EQ(layouts_.questions, 2);
}

TEST_F(ExternalFileWriteGuardTest, BeyondTheCapacityTheLeastRecentlyUsedVerdictGoesFirst) {
  const uint64_t capacity = ExternalFileWriteGuard::kCapacity;
  layouts_.external = {Id(1), Id(2)};
  // Fills the cache exactly to its limit, with id 1 the oldest entry and id 2 the next.
  for (uint64_t n = 1; n <= capacity; ++n) {
    guard_.Allows(Id(n), DesiredAccess::kWrite);
  }
  ASSERT_EQ(guard_.Size(), capacity);
  // Using the first id again makes the second the least recently used.
  guard_.Allows(Id(1), DesiredAccess::kWrite);
  // One id too many: the size must stay at the limit, so one verdict has to go.
  guard_.Allows(Id(capacity + 1), DesiredAccess::kWrite);
  EXPECT_EQ(guard_.Size(), capacity);
  // Ids 1 and 2 are both external and refused either way; only a count started afresh shows which
  // had to be asked again.
  layouts_.questions = 0;
  EXPECT_FALSE(guard_.Allows(Id(1), DesiredAccess::kWrite));
  EXPECT_EQ(layouts_.questions, 0) << "the verdict used last must stay";
  EXPECT_FALSE(guard_.Allows(Id(2), DesiredAccess::kWrite));
  EXPECT_EQ(layouts_.questions, 1) << "the least recently used verdict must have gone";
}

TEST_F(ExternalFileWriteGuardTest, APutVerdictReplacesTheCachedOneAndNeedsNoQuestion) {
  layouts_.external = {Id(7)};
  EXPECT_FALSE(guard_.Allows(Id(7), DesiredAccess::kWrite));
  // The set still names id 7 as external, so a later pass can only come from the put verdict.
  guard_.PutWritable(Id(7));
  guard_.PutWritable(Id(9));
  EXPECT_EQ(guard_.Size(), 2u);
  EXPECT_TRUE(guard_.Allows(Id(7), DesiredAccess::kWrite));
  EXPECT_TRUE(guard_.Allows(Id(9), DesiredAccess::kWrite));
  EXPECT_EQ(layouts_.questions, 1);
}

TEST_F(ExternalFileWriteGuardTest, ReadersAndWritersShareOneVerdictPerFile) {
  layouts_.external = {Id(7)};
  EXPECT_TRUE(guard_.IsExternal(Id(7)));
  EXPECT_FALSE(guard_.IsExternal(Id(8)));
  EXPECT_FALSE(guard_.Allows(Id(7), DesiredAccess::kWrite));
  EXPECT_TRUE(guard_.Allows(Id(8), DesiredAccess::kWrite));
  guard_.PutWritable(Id(9));
  EXPECT_FALSE(guard_.IsExternal(Id(9)));
  // Ids 7 and 8 cost one question each through IsExternal; the writes reuse those answers, and id
  // 9 was put.
  EXPECT_EQ(layouts_.questions, 2);
}

TEST_F(ExternalFileWriteGuardTest, AFailedQuestionReachesTheCallerAndLeavesNoVerdict) {
  ExternalFileWriteGuard guard([](const FileId&) -> bool { throw std::runtime_error("layout unreadable"); });
  EXPECT_THROW(guard.Allows(Id(7), DesiredAccess::kWrite), std::runtime_error);
  // An entry left behind here would answer later calls with a verdict nobody gave.
  EXPECT_EQ(guard.Size(), 0u);
}

}  // namespace
