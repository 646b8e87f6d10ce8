/*
 * Checks FileId, a pair of counter and node id, together with its reserved values, text form,
 * inode packing and small companion types. The key-stack version decides how wide the node id is,
 * and with it the reserved ids and the split of the 64-bit inode number. Tests that depend on a
 * layout therefore set it with ScopedKeyStackVersion before they build any id. The constructor
 * takes counter then node, while Version and the printed text put the node first.
 */
#include "Common/FileId/FileId.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Common/Exceptions.h"
#include "unit/Common/VersionTestSupport.h"

namespace {

// A member that owns memory would break code that copies ids as raw bytes, so such a change stops
// the build here.
static_assert(std::is_trivially_copyable_v<FileId>);

// ---- Reserved ids ------------------------------------------------------------

struct ReservedCase {
  KeyStackVersion keyStack;
  std::vector<std::string> texts;  // reserved ids 0 to 5
};
// GoogleTest finds this by argument type and uses it to show the parameter in failure output.
void PrintTo(const ReservedCase& c, std::ostream* os) { *os << "KeyStack" << static_cast<int>(c.keyStack); }

class FileIdReservedTest : public testing::TestWithParam<ReservedCase> {};

TEST_P(FileIdReservedTest, ReservedIdsFollowTheCurrentLayout) {
  const ReservedCase& c = GetParam();
  // Must come before the ids below, which are computed from the layout in force at the call.
  ScopedKeyStackVersion layout(c.keyStack);
  // The order matters: position n is compared with ReservedId(n), and Root is number 0.
  const std::vector<FileId> named{FileId::Root(),        FileId::ReservedId1(), FileId::ReservedId2(),
                                  FileId::ReservedId3(), FileId::ReservedId4(), FileId::ReservedId5()};
  for (uint32_t n = 0; n < 6; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(FileId::ReservedId(n).ToString(), c.texts[n]);
    EXPECT_EQ(named[n], FileId::ReservedId(n));
    EXPECT_EQ(named[n].GetCounter(), 0u);
    // No id made by an assignable node can collide with a reserved one.
    EXPECT_GT(named[n].GetNodeId(), GetMaxAssignableNodeId());
    // Node ids are compared first, so even the highest counter on the highest assignable node
    // sorts below each reserved id.
    EXPECT_LT(Version(GetMaxAssignableNodeId(), GetMaxVersionCounter()), named[n]);
  }
  EXPECT_TRUE(FileId::Root().IsRoot());
  EXPECT_TRUE(FileId::ReservedId3().IsReservedId3());
  EXPECT_TRUE(FileId::ReservedId5().IsReservedId5());
  EXPECT_FALSE(FileId::ReservedId1().IsRoot());
  EXPECT_FALSE(FileId::Root().IsReservedId3());
  EXPECT_FALSE(FileId::ReservedId4().IsReservedId5());
  // The node id alone does not make a root: the counter must be 0 as well.
  EXPECT_FALSE(FileId(Version(FileId::Root().GetNodeId(), 1)).IsRoot());
}

// The node ids count down from the top: 65535 - n in the narrow layout, 4294967294 - n in the wide
// one, so number 5 is 65530 or 4294967289.
INSTANTIATE_TEST_SUITE_P(
    Layouts, FileIdReservedTest,
    testing::Values(ReservedCase{KeyStackUnknown,
                                 {"65535:0", "65534:0", "65533:0", "65532:0", "65531:0", "65530:0"}},
                    ReservedCase{KeyStackV2, {"65535:0", "65534:0", "65533:0", "65532:0", "65531:0", "65530:0"}},
                    ReservedCase{KeyStackV3,
                                 {"4294967294:0", "4294967293:0", "4294967292:0", "4294967291:0", "4294967290:0",
                                  "4294967289:0"}}));

TEST(FileIdTest, ReservedIdsAreComputedOnEachCall) {
  // Taken before the layout changes. A reserved id that is kept across such a change is no longer
  // recognised, so callers must ask again instead of storing it.
  const FileId narrowRoot = FileId::Root();
  ScopedKeyStackVersion layout(KeyStackV3);
  EXPECT_NE(FileId::Root(), narrowRoot);
  EXPECT_FALSE(narrowRoot.IsRoot());
}

// ---- Construction and comparison ----------------------------------------------

TEST(FileIdTest, ConstructionKeepsBothFields) {
  // From a counter and a node (in that order), or from a Version.
  const FileId direct(1234, 7);
  EXPECT_EQ(direct.GetCounter(), 1234u);
  EXPECT_EQ(direct.GetNodeId(), 7u);
  EXPECT_EQ(FileId(Version(7, 1234)), direct);
  EXPECT_EQ(direct, Version(7, 1234));
  EXPECT_TRUE(FileId().IsNil());
  // The node decides before the counter: counter 100 on node 1 sorts below counter 1 on node 2.
  EXPECT_LT(FileId(100, 1), FileId(1, 2));
  EXPECT_EQ(std::set<FileId>({FileId(1, 2), FileId(1, 2), FileId(0, 2)}).size(), 2u);
}

// ---- Text form ----------------------------------------------------------------

TEST(FileIdTest, PrintsNilAsNilAndOthersAsVersionText) {
  EXPECT_EQ(FileId().ToString(), "<nil>");
  EXPECT_EQ(FileId(1234, 7).ToString(), "7:1234");
  // Node 0 alone is not nil; only counter and node both 0 print as "<nil>".
  EXPECT_EQ(FileId(1, 0).ToString(), "0:1");
  std::ostringstream stream;
  stream << FileId() << ' ' << FileId(5, 9);
  EXPECT_EQ(stream.str(), "<nil> 9:5");
  EXPECT_EQ(ExceptionArgumentText(FileId()), "<nil>");
  EXPECT_EQ(ExceptionArgumentText(FileId(5, 9)), "9:5");
  // The arguments after the exception are kept as text in the order given, with ids in the same
  // form as ToString.
  const Thrown error = ThrownBy<InvalidPathException>(
      [] { ORVIK_THROW(InvalidPathException("x"), std::string("path"), FileId(), FileId(5, 9)); });
  EXPECT_EQ(error.extras, (std::vector<std::string>{"path", "<nil>", "9:5"}));
}

TEST(FileIdTest, PrintsAListWithABlankBeforeEachId) {
  auto text = [](const VecFileIds& ids) {
    std::ostringstream stream;
    stream << ids;
    return stream.str();
  };
  EXPECT_EQ(text({}), "[]");
  EXPECT_EQ(text({FileId(1234, 7), FileId(5, 9)}), "[ 7:1234 9:5]");
  EXPECT_EQ(text(VecINodeIds{FileId()}), "[ <nil>]");
}

TEST(FileIdTest, ParsesTheVersionText) {
  EXPECT_EQ(FileId::FromString("7:1234"), FileId(1234, 7));
  // Nil is read from "0:0" only. Its printed form "<nil>" is rejected below, so printing and
  // parsing do not round-trip for nil.
  EXPECT_EQ(FileId::FromString("0:0"), FileId());
  EXPECT_EQ(FileId::FromString(" 9:5\n"), FileId(5, 9));
}

struct BadFileIdText {
  std::string text;
  std::string message;
};
// PrintToString adds quotes, which keeps the empty text visible in a failure message.
void PrintTo(const BadFileIdText& c, std::ostream* os) { *os << ::testing::PrintToString(c.text); }

class FileIdMalformedTextTest : public testing::TestWithParam<BadFileIdText> {};

TEST_P(FileIdMalformedTextTest, IsRejected) {
  const BadFileIdText& c = GetParam();
  const Thrown error = ThrownBy<InvalidArgumentException>([&] { (void)FileId::FromString(c.text); });
  EXPECT_EQ(error.message, c.message);
}

// The message tells how far parsing came: text without a colon is an invalid FileId, while text
// with one is reported as an invalid Version.
INSTANTIATE_TEST_SUITE_P(
    Texts, FileIdMalformedTextTest,
    testing::Values(BadFileIdText{"", "Empty FileId"}, BadFileIdText{"abc", "Invalid FileId: abc"},
                    BadFileIdText{"<nil>", "Invalid FileId: <nil>"}, BadFileIdText{"12", "Invalid FileId: 12"},
                    BadFileIdText{"a:b", "Invalid Version: a:b"}, BadFileIdText{"7:", "Invalid Version: 7:"},
                    BadFileIdText{"1:2:3", "Invalid Version: 1:2:3"}));

// ---- Inode packing ------------------------------------------------------------

TEST(FileIdTest, InodePackingInTheNarrowLayout) {
  ScopedKeyStackVersion layout(KeyStackV2);
  // The node takes the top 16 bits and the counter the low 48. The operand is 64 bits wide before
  // the shift, as shifting a 32-bit int by 48 is undefined.
  EXPECT_EQ(FileId(5, 3).ToInode(), (uint64_t{3} << 48) | 5);
  EXPECT_EQ(FileId::FromInode((uint64_t{3} << 48) | 5, KeyStackV2), FileId(5, 3));
  // KeyStackUnknown stands for the layout currently in force, narrow here and wide in the next
  // test.
  EXPECT_EQ(FileId::FromInode((uint64_t{3} << 48) | 5, KeyStackUnknown), FileId(5, 3));
  // Bits that do not fit are dropped.
  EXPECT_EQ(FileId((uint64_t{1} << 48) | 5, 0x10003).ToInode(), (uint64_t{3} << 48) | 5);
  // The root's node id 65535 just fits in 16 bits, so it survives the round trip.
  EXPECT_EQ(FileId::FromInode(FileId::Root().ToInode(), KeyStackUnknown), FileId::Root());
}

TEST(FileIdTest, InodePackingInTheWideLayout) {
  ScopedKeyStackVersion layout(KeyStackV3);
  // Here the node and the counter take 32 bits each, so the same id gives a different inode number
  // than in the narrow layout.
  EXPECT_EQ(FileId(5, 3).ToInode(), (uint64_t{3} << 32) | 5);
  EXPECT_EQ(FileId::FromInode((uint64_t{3} << 32) | 5, KeyStackV3), FileId(5, 3));
  EXPECT_EQ(FileId::FromInode((uint64_t{3} << 32) | 5, KeyStackUnknown), FileId(5, 3));
  // The wide layout keeps only the low 32 bits of the counter.
  EXPECT_EQ(FileId((uint64_t{1} << 32) + 5, 3).ToInode(), FileId(5, 3).ToInode());
  EXPECT_EQ(FileId::FromInode(FileId::Root().ToInode(), KeyStackV3), FileId::Root());
  // An explicit key-stack version wins over the current one.
  EXPECT_EQ(FileId::FromInode((uint64_t{3} << 48) | 5, KeyStackV1), FileId(5, 3));
}

// ---- Optional ids and names ---------------------------------------------------

TEST(FileIdTest, OptionalFileIdPresence) {
  const OptionalFileId absent;
  EXPECT_FALSE(absent.present);
  EXPECT_TRUE(absent.fileId.IsNil());

  const OptionalFileId fromId(FileId(5, 9));
  EXPECT_TRUE(fromId.present);
  EXPECT_EQ(fromId.fileId, FileId(5, 9));
  // A FileId value is present even when nil; a nil Version is absent.
  EXPECT_TRUE(OptionalFileId(FileId()).present);
  // The conversions differ on purpose of type: presence is decided by the value for a Version, but
  // not for a FileId.
  EXPECT_FALSE(OptionalFileId(Version::Nil).present);
  const OptionalFileId fromVersion(Version(9, 5));
  EXPECT_TRUE(fromVersion.present);
  EXPECT_EQ(fromVersion.fileId, FileId(5, 9));
}

TEST(FileIdTest, FileIdAndNameComparesIdAndNameBytes) {
  EXPECT_EQ(FileIdAndName(FileId(1, 2), "a"), FileIdAndName(FileId(1, 2), "a"));
  EXPECT_NE(FileIdAndName(FileId(1, 2), "a"), FileIdAndName(FileId(1, 3), "a"));
  EXPECT_NE(FileIdAndName(FileId(1, 2), "a"), FileIdAndName(FileId(1, 2), "A"));
  // The length 3 keeps the zero byte and what follows; a comparison that stopped at the zero would
  // find both names equal.
  EXPECT_NE(FileIdAndName(FileId(1, 2), std::string("a\0b", 3)), FileIdAndName(FileId(1, 2), "a"));
}

TEST(FileIdTest, EmptyFileIdAndNameIsOneSharedPair) {
  // One slot per thread, so the writes need no lock; joining the threads makes them visible to the
  // checks.
  const FileIdAndName* seen[4] = {};
  std::vector<std::thread> threads;
  for (auto& slot : seen) {
    threads.emplace_back([&slot] { slot = &EmptyFileIdAndName(); });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (const FileIdAndName* pair : seen) {
    // Addresses are compared, as equal contents would not show that the pair is shared.
    EXPECT_EQ(pair, &EmptyFileIdAndName());
  }
  EXPECT_TRUE(EmptyFileIdAndName().first.IsNil());
  EXPECT_TRUE(EmptyFileIdAndName().second.empty());
}

}  // namespace
