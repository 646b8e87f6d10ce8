// Two layouts of one file that grew apart from one layout, as two nodes that
// write different blocks of the file side by side make them: the merge keeps
// every block that only one side wrote, the later write of a block both
// wrote, and reads back whole whatever the depth of either side's tree. A
// write whose upload is still out while another node's layout replaces the
// stored root commits the merge of the two, not its own tree alone.
#include <boost/uuid/random_generator.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "BlockStore/Interface/LayoutMerging.h"
#include "LogStoreTestSupport.h"
#include "TestDeadline.h"

namespace {

using logstore_test::GatedLogStoreFixture;
using logstore_test::LogStoreFixture;
using logstore_test::UploadGate;
using ObjectLayout::Pointer;

using Writes = std::vector<std::pair<uint32_t, std::string>>;

class LogStoreMergeTest : public LogStoreFixture {
 protected:
  void SetRoot(const FileId& file, const Pointer& root) {
    RunInActor([&] { manager_->SetLayoutRoot(file, root); });
  }

  /// Writes each block in order; the file's root after the last.
  Pointer Write(const FileId& file, const Writes& writes) {
    for (const auto& [block, text] : writes) {
      Put(file, block, text);
    }
    return Root(file);
  }

  Pointer Merge(const FileId& file, const Pointer& ours, const Pointer& theirs) {
    return CallExternal(0, log_, &BlockStore::LayoutMerging::MergeLayouts, file, ours, theirs,
                        std::vector<BlockStore::BlockInterval>());
  }
};

TEST_F(LogStoreMergeTest, EachBlockKeepsTheLaterWriteOfTheTwoSides) {
  Start();
  // Block 200 needs a second level, 16400 a third: trees of other depths
  // than the common one meet.
  struct Case {
    const char* name;
    Writes base;
    Writes ours;
    Writes theirs;
    std::map<uint32_t, std::string> expected;
  };
  const std::vector<Case> cases = {
      {"one block each beside a shared one",
       {{0, "base0"}},
       {{1, "ours1"}},
       {{2, "theirs2"}},
       {{0, "base0"}, {1, "ours1"}, {2, "theirs2"}}},
      {"a single-block file and a second level",
       {{0, "base0"}},
       {{0, "ours0"}},
       {{200, "theirs200"}},
       {{0, "ours0"}, {200, "theirs200"}}},
      {"an empty file written far apart",
       {},
       {{0, "ours0"}},
       {{16400, "theirs16400"}},
       {{0, "ours0"}, {16400, "theirs16400"}}},
      {"a block both wrote: the later write",
       {{3, "base3"}},
       {{3, "ours3a"}, {5, "ours5"}, {3, "ours3b"}},
       {{3, "theirs3"}, {300, "theirs300"}},
       {{3, "ours3b"}, {5, "ours5"}, {300, "theirs300"}}},
      {"their later write of a shared block",
       {{1, "base1"}, {140, "base140"}},
       {{1, "ours1"}},
       {{1, "theirs1a"}, {1, "theirs1b"}, {141, "theirs141"}},
       {{1, "theirs1b"}, {140, "base140"}, {141, "theirs141"}}},
  };
  uint32_t counter = 700;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FileId file(++counter, 3);
    const Pointer base = Write(file, c.base);
    const Pointer ours = Write(file, c.ours);
    SetRoot(file, base);
    const Pointer theirs = Write(file, c.theirs);
    const Pointer merged = Merge(file, ours, theirs);
    ASSERT_EQ(merged.type, Pointer::Descriptor) << merged;
    EXPECT_EQ(merged.ver.GetCounter(), std::max(ours.ver.GetCounter(), theirs.ver.GetCounter()) + 1);
    SetRoot(file, merged);
    EXPECT_EQ(Read(file, 16401), c.expected);
    // The merge is a layout like any other: a later write builds on it.
    Put(file, 7, "after");
    std::map<uint32_t, std::string> after = c.expected;
    after[7] = "after";
    EXPECT_EQ(Read(file, 16401), after);
  }
}

TEST_F(LogStoreMergeTest, OneLayoutOrARootWithoutBlocksIsNoMerge) {
  Start();
  const FileId file(800, 3);
  const Pointer root = Write(file, {{0, "a"}, {1, "b"}});
  EXPECT_EQ(Merge(file, root, root), root) << "one layout";
  EXPECT_EQ(Merge(file, root, Pointer::MakeNil(Version(3, 9))).type, Pointer::Uninitialized) << "a cut-off file";
  EXPECT_EQ(Merge(file, Pointer(), root).type, Pointer::Uninitialized) << "no root";
}

// The blocks one layout changed since another it grew from, whatever the
// depth of either tree: those written, and those only one side holds; a
// file whose layout is not a block tree tells nothing block by block.
TEST_F(LogStoreMergeTest, TheBlocksALayoutChangedSinceAnotherAreThoseTheyHoldApart) {
  Start();
  using BlockStore::BlockInterval;
  const auto changed = [&](const FileId& file, const Pointer& from, const Pointer& to) {
    return CallExternal(0, log_, &BlockStore::LayoutMerging::BlocksChanged, file, from, to);
  };
  struct Case {
    const char* name;
    Writes base;
    Writes later;
    std::vector<BlockInterval> expected;
  };
  const std::vector<Case> cases = {
      {"one block of three", {{0, "a"}, {1, "b"}, {2, "c"}}, {{1, "B"}}, {{1, 2}}},
      {"a block written twice and one beside", {{0, "a"}}, {{3, "d"}, {3, "D"}, {4, "e"}}, {{3, 5}}},
      {"a second level", {{0, "a"}}, {{0, "A"}, {200, "z"}}, {{0, 1}, {200, 201}}},
      {"a third level", {{5, "a"}, {16400, "b"}}, {{16400, "B"}}, {{16400, 16401}}},
      {"nothing written", {{0, "a"}}, {}, {}},
  };
  uint32_t counter = 900;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FileId file(++counter, 3);
    const Pointer base = Write(file, c.base);
    const Pointer later = Write(file, c.later);
    EXPECT_EQ(changed(file, base, later), c.expected);
    EXPECT_EQ(changed(file, later, base), c.expected) << "the other way round";
    EXPECT_EQ(changed(file, Pointer(), later), changed(file, Pointer::MakeNil(Version(3, 1)), later));
  }
  const FileId file(950, 3);
  const Pointer root = Write(file, {{2, "a"}, {7, "b"}});
  EXPECT_EQ(changed(file, Pointer(), root), (std::vector<BlockInterval>{{2, 3}, {7, 8}}))
      << "every block of a file grown from nothing";
  ObjectLayout::Pointer unknown = root;
  unknown.physId = boost::uuids::random_generator()();
  EXPECT_EQ(changed(file, root, unknown), (std::vector<BlockInterval>{{0, 0xFFFFFFFF}}))
      << "a layout that cannot be read";
}

class LogStoreRebaseTest : public GatedLogStoreFixture {
 protected:
  /// A put whose upload the test lets go.
  void PutThroughGate(const FileId& file, uint32_t block, const std::string& text) {
    const int index = CallExternal(0, gate_, &UploadGate::Parked);
    BlockStore::PutRequest request;
    request.id = BlockStore::ExtendedObjectId(file);
    request.blocks.push_back(logstore_test::MakeBlock(block, text));
    std::future<void> answer = MakeExternalCall(0, log_, &BlockStore::BlockStoreBase::Put, &request);
    AwaitParked(index + 1);
    CallExternal(0, gate_, &UploadGate::Release, index, false);
    answer.get();
  }

  /// A put of one block whose upload is parked at the gate; its answer.
  std::future<void> StartPut(const FileId& file, uint32_t block, const std::string& text) {
    const int index = CallExternal(0, gate_, &UploadGate::Parked);
    auto request = std::make_shared<BlockStore::PutRequest>();
    request->id = BlockStore::ExtendedObjectId(file);
    request->blocks.push_back(logstore_test::MakeBlock(block, text));
    std::future<void> answer = std::async(std::launch::async, [this, request] {
      CallExternal(0, log_, &BlockStore::BlockStoreBase::Put, request.get());
    });
    AwaitParked(index + 1);
    return answer;
  }

  /// Lets every upload from `index` on go as it comes until `answer` is in;
  /// how many were let go.
  int ReleaseUntilAnswered(int index, std::future<void>& answer) {
    int released = 0;
    const bool answered = test_support::PollFor([&] {
      if (CallExternal(0, gate_, &UploadGate::Parked) > index + released) {
        CallExternal(0, gate_, &UploadGate::Release, index + released, false);
        ++released;
      }
      return answer.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
    });
    EXPECT_TRUE(answered) << "the put was not answered";
    if (answered) {
      answer.get();
    }
    return released;
  }

  /// The file's block 0 stored ("base0"), and the other node's layout made
  /// on it with block 200 ("theirs200"), which is not stored yet.
  Pointer TheirsOverBase(const FileId& file) {
    EnsureFile(file);
    PutThroughGate(file, 0, "base0");
    const Pointer base = Root(file);
    PutThroughGate(file, 200, "theirs200");
    const Pointer theirs = Root(file);
    RunInActor([&] { manager_->SetLayoutRoot(file, base); });
    return theirs;
  }

  void AwaitParked(int count) {
    ASSERT_TRUE(test_support::PollFor([&] { return CallExternal(0, gate_, &UploadGate::Parked) >= count; }))
        << "uploads parked: " << CallExternal(0, gate_, &UploadGate::Parked) << " of " << count;
  }
};

TEST_F(LogStoreRebaseTest, AWriteCommittedAfterAnotherNodesLayoutReplacedItsBaseKeepsBoth) {
  const FileId file(900, 3);
  const Pointer theirs = TheirsOverBase(file);

  // Our write of block 1 is made on the base; while its upload is out, the
  // other node's layout replaces the stored root.
  const int index = CallExternal(0, gate_, &UploadGate::Parked);
  BlockStore::PutRequest request;
  request.id = BlockStore::ExtendedObjectId(file);
  request.blocks.push_back(logstore_test::MakeBlock(1, "ours1"));
  std::future<void> answer = MakeExternalCall(0, log_, &BlockStore::BlockStoreBase::Put, &request);
  AwaitParked(index + 1);
  RunInActor([&] { manager_->SetLayoutRoot(file, theirs); });
  CallExternal(0, gate_, &UploadGate::Release, index, false);
  // The merged layout is a new object, uploaded through the gate too.
  ASSERT_TRUE(test_support::PollFor([&] {
    return CallExternal(0, gate_, &UploadGate::Parked) > index + 1 ||
           answer.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready;
  }));
  ASSERT_EQ(CallExternal(0, gate_, &UploadGate::Parked), index + 2) << "no merge was stored";
  CallExternal(0, gate_, &UploadGate::Release, index + 1, false);
  answer.get();

  EXPECT_EQ(Read(file, 201), (std::map<uint32_t, std::string>{{0, "base0"}, {1, "ours1"}, {200, "theirs200"}}));
  // The next write builds on what the last one stored: no merge again.
  PutThroughGate(file, 2, "ours2");
  EXPECT_EQ(CallExternal(0, gate_, &UploadGate::Parked), index + 3);
  EXPECT_EQ(Read(file, 201),
            (std::map<uint32_t, std::string>{{0, "base0"}, {1, "ours1"}, {2, "ours2"}, {200, "theirs200"}}));
}

// Two writes of ours out at once, the second made on the first's layout: the
// first, committed over the other node's layout, merges it in; the second,
// committed after, keeps what that merge brought and does not put back the
// first's layout as it was before the merge.
TEST_F(LogStoreRebaseTest, AWriteMadeOnAnEarlierWriteThatMergedAtItsCommitKeepsWhatTheMergeBroughtIn) {
  const FileId file(900, 4);
  const Pointer theirs = TheirsOverBase(file);

  const int first = CallExternal(0, gate_, &UploadGate::Parked);
  std::future<void> ours1 = StartPut(file, 1, "ours1");
  std::future<void> ours2 = StartPut(file, 2, "ours2");
  RunInActor([&] { manager_->SetLayoutRoot(file, theirs); });
  // The first write's block goes up and it commits, with the merge; the
  // second's block is still out.
  CallExternal(0, gate_, &UploadGate::Release, first, false);
  EXPECT_EQ(ReleaseUntilAnswered(first + 2, ours1), 1) << "the first write's merge was not stored";
  EXPECT_EQ(Read(file, 201), (std::map<uint32_t, std::string>{{0, "base0"}, {1, "ours1"}, {200, "theirs200"}}));

  CallExternal(0, gate_, &UploadGate::Release, first + 1, false);
  ReleaseUntilAnswered(first + 3, ours2);
  EXPECT_EQ(Read(file, 201),
            (std::map<uint32_t, std::string>{{0, "base0"}, {1, "ours1"}, {2, "ours2"}, {200, "theirs200"}}));
}

}  // namespace
