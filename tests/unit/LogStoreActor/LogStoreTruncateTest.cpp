// Truncation through the log store: the new root, the descriptor-only object
// it writes when a path has to be cut, and the GC markers it leaves.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "LogStoreTestSupport.h"

namespace {

using logstore_test::LogStoreFixture;
using ObjectLayout::Pointer;

// Starts the store before each test body, so the tests below can write and truncate straight away.
class LogStoreTruncateTest : public LogStoreFixture {
 protected:
  void SetUp() override { Start(); }
};

TEST_F(LogStoreTruncateTest, TheNewRootAndTheMarkersFollowWhatTheCutLeaves) {
  struct Case {
    const char* name;
    std::function<void(const FileId&)> before;
    // Blocks with an index below this stay: with 100, block 99 is kept and block 100 goes.
    uint32_t keep;
    /// Nil, Data or Descriptor root afterwards; Uninitialized: unchanged.
    uint8_t rootType;
    size_t newObjects;
    size_t markers;
    std::map<uint32_t, std::string> blocks;
  };
  const auto blocks = [this](std::vector<uint32_t> indexes) {
    // Copies the index list, because the returned function runs long after the outer call's
    // parameter is gone.
    return [this, indexes](const FileId& file) {
      for (uint32_t index : indexes) {
        Put(file, index, "b" + std::to_string(index));
      }
    };
  };
  const std::vector<Case> cases = {
      {"to nothing", blocks({0, 1, 2}), 0, Pointer::Nil, 0, 1, {}},
      {"a file without blocks", [](const FileId&) {}, 0, Pointer::Nil, 0, 0, {}},
      {"a single-block file kept whole", blocks({0}), 5, Pointer::Uninitialized, 0, 0, {{0, "b0"}}},
      {"a root that does not reach the new end",
       blocks({0, 1}),
       100,
       Pointer::Uninitialized,
       0,
       0,
       {{0, "b0"}, {1, "b1"}}},
      {"a level-2 root collapsing to its first child",
       blocks({0, 99, 100, 200}),
       100,
       Pointer::Descriptor,
       1,
       1,
       {{0, "b0"}, {99, "b99"}}},
      {"a cut that leaves one block", blocks({0, 5, 7}), 1, Pointer::Data, 0, 1, {{0, "b0"}}},
  };
  // Each case gets a file of its own, so no case sees the root or blocks left by an earlier one.
  uint64_t counter = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FileId file(++counter, 6);
    EnsureFile(file);
    c.before(file);
    const Pointer before = Root(file);
    // Objects and markers pile up over the cases, so only the growth across the truncation is
    // compared.
    const size_t objects = ListKeys().size();
    const size_t markers = Markers().size();
    Truncate(file, c.keep);
    const Pointer after = Root(file);
    EXPECT_EQ(ListKeys().size() - objects, c.newObjects);
    EXPECT_EQ(Markers().size() - markers, c.markers);
    if (c.rootType == Pointer::Uninitialized) {
      EXPECT_EQ(after, before);
    } else {
      EXPECT_EQ(after.type, c.rootType);
      // The version moves on by exactly one, even for the file that had no blocks: its root was
      // Nil already but is still written anew.
      EXPECT_EQ(after.ver, Version(logstore_test::kNode, before.ver.GetCounter() + 1));
    }
    if (c.rootType == Pointer::Descriptor) {
      EXPECT_TRUE(after.noData);
      const logstore_test::StoredObject cut = ReadStored(after.physId);
      // A fatal check, since the next lines index the first element.
      ASSERT_EQ(cut.descriptors.size(), 1u) << "the first child, cut, is the only descriptor";
      EXPECT_EQ(cut.descriptors[0].Level(), 1);
      // Blocks 0 to 99 fill slots 0 to 99 of a child that starts at block 0, so the count equals
      // the number of blocks kept.
      EXPECT_EQ(cut.descriptors[0].PointerCount(), c.keep);
    }
    // Reading 300 blocks goes past 200, the highest block written, so a dropped block that was
    // still reachable would show up.
    EXPECT_EQ(Read(file, 300), c.blocks);
    // The file goes on growing from the cut layout.
    Put(file, 3, "again");
    std::map<uint32_t, std::string> grown = c.blocks;
    grown[3] = "again";
    EXPECT_EQ(Read(file, 300), grown);
  }
}

}  // namespace
