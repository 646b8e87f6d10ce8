// Text forms of the file-locking records, the decoding of listed locks and
// the lock-type texts of the Python bindings.
#include "FileSystem/Locking/FileLockingRecords.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Common/Exceptions.h"
#include "Common/Tuple/Tuple.h"
#include "Common/Tuple/TupleElement.h"
#include "FileSystem/Locking/FileLockingArguments.h"
#include "KeyRangeLocking/LockedInterval.h"

namespace {

using KeyRangeLocking::LockType;

// Goes through operator<<, so the cases below check the stream operators themselves and not a
// separate formatting function.
template <typename T>
std::string Text(const T& value) {
  std::ostringstream stream;
  stream << value;
  return stream.str();
}

const FileId kFile(7, 3);

// Expected strings are built from Text(kFile), Text(live) and Text(LockType), so this test fixes
// only the words and order around them. A change in how a file id or lock type prints doesn't fail
// it.
TEST(FileLockingRecordsTest, HandlesAndRequestsPrintAsTheLogsShowThem) {
  FileHandle live{kFile, 12, kLiveFileSystemSnapshotId, FsEntry::Type::File};
  // Same file and handle number as live; only the snapshot id differs, and that alone adds the
  // "(snapshot: 4)" suffix.
  FileHandle snap{kFile, 12, 4, FsEntry::Type::File};
  LockFileParams blocking{live, 10, 20, WaitType::Blocking, LockType::ProtectedWrite};
  LockFileParams odd{snap, 0, 1, static_cast<WaitType>(7), LockType::Exclusive};
  struct Case {
    std::string actual;
    std::string expected;
  };
  const std::string file = Text(kFile);
  const std::vector<Case> cases = {
      {Text(live), "File id: " + file + " file handle: 12"},
      {Text(snap), "File id: " + file + " file handle: 12 (snapshot: 4)"},
      {Text(FileHandle{}), "File id: <nil> file handle: 0"},
      {Text(blocking),
       Text(live) + " Offset: 10 Length: 20 WaitType: Blocking LockType: " + Text(LockType::ProtectedWrite)},
      // Any wait type but 0 is a single attempt.
      {Text(odd), Text(snap) + " Offset: 0 Length: 1 WaitType: NonBlocking LockType: " + Text(LockType::Exclusive)},
      {Text(UnlockFileParams{live, UnlockFileParams::Range{5, 6}}), Text(live) + " Offset: 5 Length: 6"},
      {Text(UnlockFileParams{live, std::nullopt}), Text(live) + " All byte ranges"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.actual, c.expected);
  }
}

// Builds a list key in the order the decoder reads it: kind, file, node. The cast selects the
// Version form of TupleElement for the file id. A change of order or element type here has to
// follow the record format.
Tuple ListKey(uint8_t kind, const FileId& file, uint32_t node) {
  Tuple key;
  key.Append(TupleElement(kind)).Append(TupleElement(static_cast<const Version&>(file))).Append(TupleElement(node));
  return key;
}

// The lock type is written as one byte and followed by the 64-bit lock time; dropping the second
// element gives the short value tested below.
Tuple ListValue(LockType type, uint64_t time) {
  Tuple value;
  value.Append(TupleElement(static_cast<uint8_t>(type))).Append(TupleElement(time));
  return value;
}

TEST(FileLockingRecordsTest, ListedLockRecordsBecomeEntriesOfTheirNode) {
  const Tuple key = ListKey(1, kFile, 9);
  // The time is larger than 32 bits can hold (4294967295), so a decoder that narrowed it would
  // fail the lockTime check.
  const Tuple value = ListValue(LockType::ProtectedRead, 123456789012ULL);
  const FileLockEntry entry = FileLockEntryFromListRecord(ConstTuple(key.GetRange()), ConstTuple(value.GetRange()));
  EXPECT_EQ(entry.fileId, kFile);
  EXPECT_EQ(entry.owner, KeyRangeLocking::LockOwner::ForNode(9));
  EXPECT_EQ(entry.lockType, LockType::ProtectedRead);
  EXPECT_EQ(entry.lockTime, 123456789012ULL);

  // Another kind gives the nil file, which listings drop.
  const Tuple other = ListKey(2, kFile, 9);
  EXPECT_TRUE(
      FileLockEntryFromListRecord(ConstTuple(other.GetRange()), ConstTuple(value.GetRange())).fileId.IsNil());

  // A short value is refused rather than read past its end.
  Tuple shortValue;
  // Holds the lock type only. Reading the missing time at index 1 must throw std::out_of_range.
  shortValue.Append(TupleElement(static_cast<uint8_t>(1)));
  EXPECT_THROW(FileLockEntryFromListRecord(ConstTuple(key.GetRange()), ConstTuple(shortValue.GetRange())),
               std::out_of_range);

  // So is a key whose last element is cut off inside its bytes.
  const std::string cut(key.Data(), key.DataSize() - 3);
  // A damaged element is reported differently from a missing one: InvalidArgumentException here,
  // std::out_of_range for the short value above.
  EXPECT_THROW(FileLockEntryFromListRecord(ConstTuple(cut.data(), cut.size()), ConstTuple(value.GetRange())),
               InvalidArgumentException);
}

// The two parsers disagree on purpose in this table. "shared" means ProtectedRead for a byte range
// but ConcurrentRead for an open, and "read" and "write" are known to byte ranges only. Unknown
// text makes OpenLockType return Nil, while ByteRangeLockType throws. Matching is case-sensitive,
// so "Exclusive" is refused by both.
TEST(FileLockingArgumentsTest, LockTypeTextsOfByteRangesAndOpens) {
  struct Case {
    std::string text;
    LockType byteRange;  // Nil: refused
    LockType open;
  };
  const std::vector<Case> cases = {
      {"exclusive", LockType::Exclusive, LockType::Exclusive},
      {"shared", LockType::ProtectedRead, LockType::ConcurrentRead},
      {"read", LockType::ProtectedRead, LockType::Nil},
      {"write", LockType::ProtectedWrite, LockType::Nil},
      {"", LockType::Nil, LockType::Nil},
      {"Exclusive", LockType::Nil, LockType::Nil},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FileLockingArguments::OpenLockType(c.text), c.open);
    // Accepted texts leave the loop body here, so the try block below runs only for texts that
    // must be refused.
    if (c.byteRange != LockType::Nil) {
      EXPECT_EQ(FileLockingArguments::ByteRangeLockType(c.text), c.byteRange);
      continue;
    }
    try {
      FileLockingArguments::ByteRangeLockType(c.text);
      // Reached only if no exception came. It records a failure without ending the test, so the
      // remaining texts are still tried.
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      // The message repeats the refused text unchanged, for example "Invalid lock type: Exclusive.
      // Use 'exclusive', ...", which is why a plain EXPECT_THROW is not enough.
      EXPECT_EQ(std::string(e.what()),
                "Invalid lock type: " + c.text + ". Use 'exclusive', 'shared', 'read', or 'write'.");
    }
  }
}

TEST(FileLockingArgumentsTest, BindingArgumentsFillTheRequests) {
  const FileHandle handle{kFile, 3};
  const LockFileParams blocking = FileLockingArguments::MakeLockFileParams(handle, 100, 50, "write", true);
  EXPECT_EQ(blocking.handle, handle);
  EXPECT_EQ(blocking.offset, 100u);
  EXPECT_EQ(blocking.length, 50u);
  EXPECT_EQ(blocking.waitType, WaitType::Blocking);
  EXPECT_EQ(blocking.lockType, LockType::ProtectedWrite);
  // The last argument chooses the wait type: true gave Blocking above, false gives NonBlocking.
  EXPECT_EQ(FileLockingArguments::MakeLockFileParams(handle, 0, 1, "read", false).waitType, WaitType::NonBlocking);
  // A bad lock type text surfaces as the same std::invalid_argument that ByteRangeLockType throws,
  // so no request is built.
  EXPECT_THROW(FileLockingArguments::MakeLockFileParams(handle, 0, 1, "none", true), std::invalid_argument);

  const UnlockFileParams one = FileLockingArguments::MakeUnlockFileParams(handle, 100, 50);
  // Fatal on failure, because the next lines dereference the optional.
  ASSERT_TRUE(one.range.has_value());
  EXPECT_EQ(one.range->offset, 100u);
  EXPECT_EQ(one.range->length, 50u);
  // An absent range, not a zero-length one, is what stands for all byte ranges of the handle.
  EXPECT_FALSE(FileLockingArguments::MakeUnlockAllParams(handle).range.has_value());
}

}  // namespace
