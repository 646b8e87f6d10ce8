// What a permission set grants, its text, and its range checks.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "FileSystem/Auth/Interface/ShareAccess.h"

namespace {

// A default-built set is the empty one: it grants nothing, yet as a request even kRead covers it.
const Permissions kNone;
const Permissions kFull{Permission::Full};
const Permissions kRead{Permission::Read};
const Permissions kWrite{Permission::Write};
const Permissions kReadWrite{Permission::Read, Permission::Write};

TEST(PermissionsTest, ASetAllowsWhatItCovers) {
  struct Case {
    const char* name;
    Permissions granted;
    Permissions requested;
    bool allowed;
  };
  // Each row is a subset question: every position requested must be granted, with full standing
  // for all positions. The 0x08 row asks for a position that has no name, which read still must
  // not grant.
  const std::vector<Case> cases = {
      {"full allows read and write", kFull, kReadWrite, true},
      {"full allows full", kFull, kFull, true},
      {"read and write do not allow full", kReadWrite, kFull, false},
      {"read allows nothing asked", kRead, kNone, true},
      {"read does not allow write", kRead, kWrite, false},
      {"read does not allow read and write", kRead, kReadWrite, false},
      {"read and write allow write", kReadWrite, kWrite, true},
      {"nothing allows read", kNone, kRead, false},
      {"an unused position is not granted by read", kRead, Permissions::FromBits(0x08), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.granted.Allows(c.requested), c.allowed);
    // The same question asked from the other side, so both methods must agree on every row.
    EXPECT_EQ(c.requested.IsCoveredBy(c.granted), c.allowed);
  }
  EXPECT_TRUE(kFull.Has(Permission::Write)) << "full holds every position";
  EXPECT_FALSE(kRead.Has(Permission::Write));
  EXPECT_TRUE(kNone.IsEmpty());
  EXPECT_TRUE(kFull.IsFull());
  EXPECT_FALSE(kReadWrite.IsFull());
}

TEST(PermissionsTest, TextsWordsAndRemovals) {
  EXPECT_EQ(kNone.ToString(), "");
  EXPECT_EQ(kFull.ToString(), "full");
  EXPECT_EQ(kReadWrite.ToString(), "read, write");
  // 0x0D is 8 + 4 + 1: positions 0 (full), 2 (write) and 3. Position 3 adds an empty name after
  // the separator, hence the trailing comma and space.
  EXPECT_EQ(Permissions::FromBits(0x0D).ToString(), "full, write, ") << "unused positions have no name";
  EXPECT_EQ(kReadWrite.Value(), 6u);
  // 0x1F06 loses its upper byte and leaves 0x06, which is read (2) plus write (4).
  EXPECT_EQ(Permissions::FromBits(0x1F06), kReadWrite) << "only the low eight bits count";
  EXPECT_EQ(Permissions(uint64_t{0x1F06}), kReadWrite) << "a word builds the set as its stored form does";
  EXPECT_TRUE(Permissions(uint64_t{6}).Equals(kReadWrite));
  EXPECT_FALSE(kRead.Equals(kReadWrite));

  Permissions set{Permission::Full, Permission::Read, Permission::Write};
  // Remove clears the one position and does not empty the set: 7 becomes 6, and taking write away
  // then leaves 2.
  set.Remove(Permission::Full);
  EXPECT_EQ(set, kReadWrite);
  set.RemoveAll(kWrite);
  EXPECT_EQ(set, kRead);
  EXPECT_EQ(Permissions(kRead).Merge(kWrite), kReadWrite);

  // Positions run from 0 to 7, so 8 is the first one out of range.
  const auto beyond = static_cast<Permission>(8);
  EXPECT_THROW((void)Permissions({beyond}), std::out_of_range);
  EXPECT_THROW((void)kRead.Has(beyond), std::out_of_range);
  EXPECT_NO_THROW((void)kFull.Has(beyond)) << "full answers without a range check";
  Permissions removing = kRead;
  EXPECT_THROW(removing.Remove(beyond), std::out_of_range);
  // The throw comes before any change to the set.
  EXPECT_EQ(removing, kRead);
}

}  // namespace
