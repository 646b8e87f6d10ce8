// The fetch request builders: which ranges become which procedure call with
// which arguments, and which are declined.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Common/Kelsum/KelsumCapabilities.h"
#include "LogCapture.h"
#include "Metadata/FileSystemRequestBuilders.h"
#include "Metadata/StoredProcNames.h"
#include "unit/Metadata/ProcTestSupport.h"

using namespace FsProcsTest;

namespace {

// Two different directories, so that a range can start in one and end in the other.
const FileId kA = FileId(5, 7);
const FileId kB = FileId(6, 7);

TupleRange Of(const MutableBufferPair& range) { return TupleRange(range.first.GetRange(), range.second.GetRange()); }
TupleRange Children(const FileId& dir) { return Of(Helper().MakeChildrenRange(dir)); }
TupleRange ParentLinks(const FileId& id) { return Of(Helper().MakeParentLinkRange(id)); }
TupleRange Node(const FileId& id) { return Of(Helper().MakeNodeRange(id)); }

// Turns a request into one comparable line. A declined request has kind 0 and must also leave the
// procedure name and parameters empty, which is checked here for every case that passes through.
std::string Text(const FetchRequest<TupleRange>& request) {
  if (request.kind == 0) {
    EXPECT_TRUE(request.procName.empty());
    EXPECT_EQ(request.procParams.DataSize(), 0u);
    return "declined";
  }
  return std::to_string(request.kind) + " " + request.procName + " " + request.procParams.ToString();
}

// The expected text for an accepted request. The leading 2 is the request kind, so a comparison
// with it checks the kind as well.
std::string Call(const char* name, const Tuple& args) { return std::string("2 ") + name + " " + args.ToString(); }

class RequestBuildersTest : public ::testing::Test {
 protected:
  // Declared before the helper so that the version scope is in place when the helper is created;
  // members are initialised in declaration order.
  KvHelpersTest::KelsumScope kelsum_{KelsumVersion::V11};
  std::shared_ptr<const NodeKvHelper> helper_ = NodeKvHelper::Create(KelsumVersion::Unknown);
  // The directory limit comes first and the node limit second, while the procedure arguments carry
  // them the other way round: 1000, then 100.
  FileSystemRequestLimits limits_{100, 1000};
};

TEST_F(RequestBuildersTest, DirectoryRangesBecomeOneRecursiveCallAndAnythingElseIsDeclined) {
  const auto dirs = FileSystemRequestBuilders::GetDirsRequestBuilder(helper_, limits_);
  const TupleElement live(kNoSnapshotId);
  const TupleElement nodes(uint32_t{1000});
  const TupleElement maxDirs(uint32_t{100});
  // A range whose end lies in another directory counts by its begin.
  const TupleRange spanning(Children(kA).start.GetRange(), Children(kB).end.GetRange());
  struct Case {
    std::vector<TupleRange> ranges;
    uint32_t snapshot;
    std::string expected;
  };
  // One range passes a bare id to the single-directory procedure; two or more pass a nested tuple
  // of ids to the other one. Duplicates are kept, so A twice gives two ids. A single range that is
  // not a children range declines the whole list.
  const std::vector<Case> cases = {
      {{}, kNoSnapshotId, "declined"},
      {{Children(kA)},
       kNoSnapshotId,
       Call(StoredProcNames::kGetDirRecursive, Compact({live, Id(kA), nodes, maxDirs}))},
      {{Children(kA)},
       7,
       Call(StoredProcNames::kGetDirRecursive, Compact({TupleElement(uint32_t{7}), Id(kA), nodes, maxDirs}))},
      {{spanning}, kNoSnapshotId, Call(StoredProcNames::kGetDirRecursive, Compact({live, Id(kA), nodes, maxDirs}))},
      {{Children(kA), Children(kA)},
       kNoSnapshotId,
       Call(StoredProcNames::kGetDirsRecursive, Compact({live, Nested(Compact({Id(kA), Id(kA)})), nodes, maxDirs}))},
      {{Children(kA), Children(kB)},
       kNoSnapshotId,
       Call(StoredProcNames::kGetDirsRecursive, Compact({live, Nested(Compact({Id(kA), Id(kB)})), nodes, maxDirs}))},
      {{Children(kA), ParentLinks(kB)}, kNoSnapshotId, "declined"},
      {{Node(kA)}, kNoSnapshotId, "declined"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Text(dirs(c.ranges, c.snapshot)), c.expected) << c.expected;
  }
  // More directories than the budget still ask; the procedure refuses.
  std::vector<TupleRange> many;
  // 101 directories, one above the limit of 100.
  for (uint64_t i = 0; i < 101; ++i) {
    many.push_back(Children(FileId(i + 1, 7)));
  }
  EXPECT_EQ(dirs(many, kNoSnapshotId).procName, StoredProcNames::kGetDirsRecursive);
}

TEST_F(RequestBuildersTest, OneEntrysParentLinksOrNodeRecordsBecomeGetParentDir) {
  const auto parent = FileSystemRequestBuilders::GetParentRequestBuilder(helper_, limits_);
  const TupleElement live(kNoSnapshotId);
  LogCapture capture;
  // Starts at the parent links of one entry and ends after the node records of another. The
  // directory builder takes a spanning range by its begin, but this builder declines it.
  const TupleRange twoEntries(ParentLinks(kA).start.GetRange(), Node(kB).end.GetRange());
  struct Case {
    std::vector<TupleRange> ranges;
    std::string expected;
    int errorLines;
  };
  // Parent links and node records of the same entry give the same call. Several ranges, or a
  // children range, are declined without a log line; a range over two entries is also logged. The
  // last argument is 1 because the fixture runs under V11.
  const std::vector<Case> cases = {
      {{}, "declined", 0},
      {{ParentLinks(kA), ParentLinks(kB)}, "declined", 0},
      {{Children(kA)}, "declined", 0},
      {{ParentLinks(kA)},
       Call(StoredProcNames::kGetParentDir, Compact({live, Id(kA), TupleElement(uint8_t{1})})),
       0},
      {{Node(kA)}, Call(StoredProcNames::kGetParentDir, Compact({live, Id(kA), TupleElement(uint8_t{1})})), 0},
      {{twoEntries}, "declined", 1},
  };
  for (const Case& c : cases) {
    // The capture counts over the whole test, so each case compares with the count taken just
    // before its own call.
    const int before =
        capture.Count("GetParentDir stored procedure does not support ranges for multiple FS entries");
    EXPECT_EQ(Text(parent(c.ranges, kNoSnapshotId)), c.expected) << c.expected;
    EXPECT_EQ(
        capture.Count("GetParentDir stored procedure does not support ranges for multiple FS entries") - before,
        c.errorLines)
        << c.expected;
  }
}

TEST_F(RequestBuildersTest, TheAddChainFlagFollowsTheKelsumVersionAndGetAllOrdersTheBuilders) {
  // Built once under V11 and then called under other versions, which shows that the flag is worked
  // out at each call and not when the builder is made.
  const auto parent = FileSystemRequestBuilders::GetParentRequestBuilder(helper_, limits_);
  // Versions 5 and 6 sit on either side of the change from 0 to 1.
  for (const auto& [version, flag] : {std::pair{KelsumVersion::V4, 0}, std::pair{KelsumVersion(5), 0},
                                      std::pair{KelsumVersion::V6, 1}, std::pair{KelsumVersion::V11, 1}}) {
    KvHelpersTest::KelsumScope scope(version);
    EXPECT_EQ(parent({ParentLinks(kA)}, kNoSnapshotId).procParams.Get(2).GetUInt8(), flag) << version.ToString();
  }
  {
    KvHelpersTest::KelsumScope unknown(KelsumVersion::Unknown);
    // With an unknown version there is no flag to choose, so the builder throws instead of
    // declining or assuming a value.
    EXPECT_THROW(parent({ParentLinks(kA)}, kNoSnapshotId), std::exception);
  }
  const auto all = FileSystemRequestBuilders::GetAll(helper_, limits_);
  ASSERT_EQ(all.size(), 2u);
  // The directory builder comes first and the parent builder second; each is given a range of its
  // own kind to tell them apart.
  EXPECT_EQ(all[0]({Children(kA)}, kNoSnapshotId).procName, StoredProcNames::kGetDirRecursive);
  EXPECT_EQ(all[1]({ParentLinks(kA)}, kNoSnapshotId).procName, StoredProcNames::kGetParentDir);
}

}  // namespace
