// The free builders and readers of access-entry keys, values and index keys
// that callers holding a key-space code use: their bytes are stored data
// shared with the hub and every client, so one key and one value are pinned.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Common/Tuple/TupleElement.h"
#include "FileSystem/Auth/AccessKvHelper.h"

namespace {

// Consecutive bytes make the id easy to find in a dump: Id(0xA0) reads a0, a1 and so on up to af.
Auth::PrincipalId Id(uint8_t seed) {
  Auth::PrincipalId id{};
  for (size_t i = 0; i < id.size(); ++i) {
    id.data[i] = static_cast<uint8_t>(seed + i);
  }
  return id;
}

std::string Hex(const ConstTuple& tuple) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (uint64_t i = 0; i < tuple.DataSize(); ++i) {
    // The cast comes before the shift because char may be signed: a byte such as 0xA0 would
    // otherwise be negative and give an index outside the digits.
    const auto byte = static_cast<uint8_t>(tuple.Data()[i]);
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
  }
  return text;
}

// Both bounds count as inside the range.
bool Inside(const Auth::KeyRangeBytes& range, const ConstTuple& key) {
  return ConstTuple::Compare(key, range.first, true) >= 0 && ConstTuple::Compare(key, range.second, true) <= 0;
}

TEST(AccessEntryKeysTest, TheKeySpaceCodeFollowsTheFormatVersion) {
  struct Case {
    uint16_t version;
    uint8_t code;
  };
  // 6 and 7 are the two sides of the change of code; 0 and 0xFFFF are the ends of what a 16-bit
  // version can hold.
  const std::vector<Case> cases = {{0, 6}, {3, 6}, {4, 6}, {6, 6}, {7, 16}, {8, 16}, {10, 16}, {0xFFFF, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    // The overload that takes a plain number returns the code itself, the one that takes a
    // KelsumVersion returns a helper. Both must agree for every version.
    EXPECT_EQ(Auth::KeyFormatForKelsumVersion(c.version), c.code);
    EXPECT_EQ(Auth::KeyFormatForKelsumVersion(KelsumVersion(c.version)).GetPrefix(), c.code);
  }
}

TEST(AccessEntryKeysTest, KeysAndValuesHoldTheirStoredBytes) {
  const FileId directory(0x0102, 7);
  const Tuple key = Auth::MakeAccessEntryKey(16, Id(0xA0), directory);
  // One-byte integers (kind 2) 16 and 2, the 16-byte id (kind 6), the
  // version value of the FileId (kind 5).
  EXPECT_EQ(Hex(key),
            "0210"
            "0202"
            "06a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"
            "050201000000000700");
  EXPECT_EQ(Auth::AccessKeyGetField2(key), Id(0xA0));
  EXPECT_EQ(Auth::AccessKeyGetFileId(key), directory);
  EXPECT_EQ(Hex(key), Hex(Auth::AccessKvHelper(16).MakeAccessEntryKey(Id(0xA0), directory)));

  const SecureString material("KM");
  const Tuple value = Auth::MakeAccessEntryValue("S", material, Permissions{Permission::Read}, std::nullopt);
  // 1; the name as a string (kind 1, 16-bit length, closing zero); the key material as a
  // blob (kind 8); the permissions as an eight-byte integer (kind 4).
  EXPECT_EQ(Hex(value),
            "0201"
            "0101005300"
            "0802004b4d"
            "040200000000000000");
  EXPECT_EQ(value.Size(), 4u);
  const Tuple withMore = Auth::MakeAccessEntryValue("S", material, Permissions{Permission::Read}, SecureString("F"));
  EXPECT_EQ(withMore.Size(), 5u);
  // Finding the shorter value at position 0 of the longer one means that a reader of the first
  // four elements need not know about the fifth.
  EXPECT_EQ(Hex(withMore).rfind(Hex(value), 0), 0u) << "the further key material only follows the four elements";
  EXPECT_EQ(Auth::AccessKvHelper::ReadEntrySecondKey(withMore), std::optional<SecureString>(SecureString("F")));

  const Tuple index = Auth::MakeAccessIndexKey(Id(0xA0), directory);
  EXPECT_EQ(Hex(index),
            "0281"
            "050201000000000700"
            "06a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
  // Counted from zero, the principal is element 2 in both layouts: behind code and kind in an
  // entry key, behind code and directory in an index key. One reader therefore serves both.
  EXPECT_EQ(Auth::AccessKeyGetField2(index), Id(0xA0)) << "element 2 of an index key is its principal too";
}

TEST(AccessEntryKeysTest, ValuesChangeInPlaceAndReadBackTheirLowByte) {
  // The explicit length 9 keeps the leading zero byte, at which a C string would end.
  const SecureString material(std::string("\x00\x01secret\xff", 9).c_str(), 9);
  const SecureString further("further");
  Tuple value = Auth::MakeAccessEntryValue("", material, Permissions{Permission::Read}, further);
  EXPECT_EQ(Auth::AccessValueGetName(value), "");

  // The name goes from empty to many characters, so everything behind it has to be moved and not
  // overwritten.
  Auth::AccessValueSetName(value, "A much longer share name than before");
  Auth::AccessValueSetPermissions(value, Permissions{Permission::Read, Permission::Write});
  EXPECT_EQ(Auth::AccessValueGetName(value), "A much longer share name than before");
  EXPECT_EQ(Auth::AccessValueGetPermissions(value), (Permissions{Permission::Read, Permission::Write}));
  EXPECT_EQ(Auth::AccessKvHelper::ReadEntryKey(value), material) << "the tail moved with the longer name";
  EXPECT_EQ(Auth::AccessKvHelper::ReadEntrySecondKey(value), std::optional<SecureString>(further));
  // Setting the permissions keeps the eight-byte integer, even though one byte of it is read back.
  EXPECT_EQ(value.Get(3).GetType(), TupleElementType::UInt64);

  value.Set(3, TupleElement(uint64_t{0x1234}));
  EXPECT_EQ(Auth::AccessValueGetPermissions(value).Value(), 0x34u) << "only the lowest byte is read";
}

TEST(AccessEntryKeysTest, RangesHoldTheirKeysAndNoOthers) {
  const FileId directory(42, 7);
  const FileId other(43, 7);
  struct Case {
    const char* name;
    Tuple key;
    bool inCode16;
    bool entryOf16;
    bool inIndex;
    bool inDirectoryIndex;
  };
  // Code 17 is the neighbour just above the range of code 16 and must not slip in at its upper
  // end. The two directories differ only in the counter, 42 and 43.
  const std::vector<Case> cases = {
      {"entry of code 16", Auth::MakeAccessEntryKey(16, Id(1), directory), true, true, false, false},
      {"other record of code 16", BuildTuple({uint8_t{16}, uint8_t{1}, Id(1)}), true, false, false, false},
      {"entry of code 6", Auth::MakeAccessEntryKey(6, Id(1), directory), false, false, false, false},
      {"code 17", BuildTuple({uint8_t{17}, uint8_t{2}}), false, false, false, false},
      {"index entry of the directory", Auth::MakeAccessIndexKey(Id(1), directory), false, false, true, true},
      {"index entry of another principal", Auth::MakeAccessIndexKey(Id(9), directory), false, false, true, true},
      {"index entry of another directory", Auth::MakeAccessIndexKey(Id(1), other), false, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This range covers all records of the code and not just access entries: the record of kind 1
    // is inside too. Code that walks the range still has to ask IsAccessEntryKey about each key.
    EXPECT_EQ(Inside(Auth::AccessEntryKeyRange(16), c.key), c.inCode16);
    EXPECT_EQ(Inside(Auth::AccessIndexRange(), c.key), c.inIndex);
    EXPECT_EQ(Inside(Auth::AccessIndexRangeForFile(directory), c.key), c.inDirectoryIndex);
    EXPECT_EQ(Auth::IsAccessEntryKey(uint8_t{16}, c.key), c.entryOf16);
  }
  EXPECT_FALSE(Auth::IsAccessEntryKey(uint8_t{16}, BuildTuple({uint8_t{16}}))) << "a key of one element";
  // Keys of other clients reach the index builder: bytes that begin as an
  // entry key but break off inside the principal's id are none.
  const Tuple head = BuildTuple({uint8_t{16}, uint8_t{2}});
  // Behind two whole elements come the kind byte of an id and just two of its sixteen bytes. The
  // answer has to be false, without reading past the end and without an exception.
  const std::string brokenOff = std::string(head.Data(), head.DataSize()) + std::string("\x06\xa0\xa1", 3);
  EXPECT_FALSE(Auth::IsAccessEntryKey(uint8_t{16}, ConstTuple(brokenOff)));
}

}  // namespace
