// The walk check of procedure tuples from other nodes: long lists pass,
// anything that would read outside the bytes does not.
#include "FileSystem/Locking/FileLockingTuples.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Common/Tuple/Tuple.h"

namespace {

using FileSystemLockingInternal::IsWalkable;

TEST(FileLockingTuplesTest, LongListsPassAndBrokenBytesDoNot) {
  Tuple list;
  for (uint64_t i = 0; i < 1200; ++i) {
    list.Append(TupleElement(Version(5, i)));
  }
  Tuple outer;
  outer.Append(TupleElement(ConstTuple(list.GetRange()))).Append(TupleElement(static_cast<uint32_t>(2)));
  ASSERT_FALSE(ConstTuple(outer.GetRange()).IsValid());  // beyond the general element limit
  EXPECT_TRUE(IsWalkable(ConstTuple(outer.GetRange())));
  EXPECT_TRUE(IsWalkable(ConstTuple(list.GetRange())));

  const std::string bytes(outer.GetRange().Data(), outer.GetRange().Size());
  Tuple text;
  text.Append(TupleElement(std::string("name")));
  struct Case {
    std::string name;
    std::string bytes;
    bool walkable;
  };
  const std::vector<Case> cases = {
      {"empty", "", true},
      {"cut inside the nested list", bytes.substr(0, bytes.size() / 2), false},
      {"cut inside the last number", bytes.substr(0, bytes.size() - 1), false},
      {"nested header cut", bytes.substr(0, 2), false},
      {"unknown tag", std::string("\x13", 1), false},
      {"a string", std::string(text.GetRange().Data(), text.GetRange().Size()), false},
      {"a lone number tag", std::string("\x04", 1), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsWalkable(ConstTuple(c.bytes.data(), c.bytes.size())), c.walkable) << c.name;
  }
}

}  // namespace
