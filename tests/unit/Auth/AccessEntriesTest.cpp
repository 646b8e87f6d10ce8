// The stored layout of access entries and of the authorisation index, and the
// index builder the metadata store runs over every record.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <boost/uuid/uuid.hpp>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Kelsum/KelsumCapabilities.h"
#include "Common/Tuple/ConstKeyValue.h"
#include "Common/Tuple/TupleElement.h"
#include "FileSystem/Auth/AccessKvHelper.h"
#include "FileSystem/Auth/AuthIndexBuilder.h"

namespace {

using Auth::AccessKvHelper;

// Fills the id with consecutive bytes from the seed: Id(1) is 01 to 10 in hex and Id(2) is 02 to
// 11, so two seeds differ in every byte.
Auth::PrincipalId Id(uint8_t seed) {
  Auth::PrincipalId id{};
  for (size_t i = 0; i < id.size(); ++i) {
    id.data[i] = static_cast<uint8_t>(seed + i);
  }
  return id;
}

// Sets the process-wide kelsum version for one test and forgets it after.
class KelsumVersionSet {
 public:
  explicit KelsumVersionSet(uint16_t version) { GetKelsumContext() = KelsumContext(KelsumVersion(version)); }
  // Resets to the unknown version and not to the one set before, so these guards must not be
  // nested.
  ~KelsumVersionSet() { GetKelsumContext() = KelsumContext(); }
};

TEST(AccessEntriesTest, KeysCarryTheVersionsPrefixAndAreToldFromOtherRecords) {
  const AccessKvHelper v6 = Auth::KeyFormatForKelsumVersion(KelsumVersion(6));
  const AccessKvHelper v7 = Auth::KeyFormatForKelsumVersion(KelsumVersion(7));
  // Versions 3 and 6 share prefix 6 while 7 starts prefix 16, so the change lies between 6 and 7.
  EXPECT_EQ(Auth::KeyFormatForKelsumVersion(KelsumVersion(3)).GetPrefix(), 6);
  EXPECT_EQ(v6.GetPrefix(), 6);
  EXPECT_EQ(v7.GetPrefix(), 16);

  const FileId directory(42, 7);
  const Tuple key = v6.MakeAccessEntryKey(Id(1), directory);
  // An entry key is the prefix, the kind 2, the principal and the directory, in that order.
  // Holding the principal first keeps all entries of one principal next to each other.
  EXPECT_EQ(key.ToString(), BuildTuple({uint8_t{6}, uint8_t{2}, Id(1), directory}).ToString());
  EXPECT_EQ(AccessKvHelper::ReadKeyPrincipal(key), Id(1));
  EXPECT_EQ(AccessKvHelper::ReadKeyFileId(key), directory);

  struct Case {
    const char* name;
    Tuple key;
    bool v6Entry;
    bool v7Entry;
  };
  // The width of an element counts as much as its number: a 2 stored in 32 bits does not make an
  // entry key, and neither does a 6 stored in 32 bits. A key that ends after the prefix is
  // answered with false.
  const std::vector<Case> cases = {
      {"v6 entry", key, true, false},
      {"v7 entry", v7.MakeAccessEntryKey(Id(1), directory), false, true},
      {"principal record", BuildTuple({uint8_t{6}, uint8_t{1}, Id(1)}), false, false},
      {"prefix alone", BuildTuple({uint8_t{6}}), false, false},
      {"kind of another width", BuildTuple({uint8_t{6}, uint32_t{2}}), false, false},
      {"prefix of another width", BuildTuple({uint32_t{6}, uint8_t{2}}), false, false},
      {"index entry", Auth::MakeAuthIndexKey(Id(1), directory), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(v6.IsAccessEntryKey(c.key), c.v6Entry);
    EXPECT_EQ(Auth::IsAccessEntryKey(KelsumVersion(7), c.key), c.v7Entry);
  }
  // A key without any element is an error and not a plain no, unlike the one-element key above.
  try {
    (void)v6.IsAccessEntryKey(Tuple());
    ADD_FAILURE() << "an empty key passed";
  } catch (const std::out_of_range& error) {
    // The search from position 0 is a test of the beginning only, because the message goes on with
    // the text of the key.
    EXPECT_EQ(
        std::string(GetOriginalExceptionMessage(error)).rfind("TupleElementIterator past last element on key: ", 0),
        0u);
  }
}

TEST(AccessEntriesTest, RangesHoldTheirKeysAndNoOthers) {
  const AccessKvHelper helper(16);
  const FileId directory(42, 7);
  const Tuple entry = helper.MakeAccessEntryKey(Id(1), directory);
  const Tuple otherPrincipal = helper.MakeAccessEntryKey(Id(2), directory);
  const Tuple record = BuildTuple({uint8_t{16}, uint8_t{1}, Id(1)});
  const Tuple index = Auth::MakeAuthIndexKey(Id(1), directory);
  // Both ends belong to the range, so a key equal to either bound is inside.
  const auto inside = [](const Auth::KeyRangeBytes& range, const Tuple& key) {
    return ConstTuple::Compare(key, range.first, true) >= 0 && ConstTuple::Compare(key, range.second, true) <= 0;
  };
  EXPECT_TRUE(inside(helper.PrefixRange(), entry));
  // The range of the prefix also takes in the principal records, whose second element is 1. The
  // range of the entries leaves them out, as the check two lines below shows.
  EXPECT_TRUE(inside(helper.PrefixRange(), record));
  EXPECT_TRUE(inside(helper.EntriesRange(), entry));
  EXPECT_FALSE(inside(helper.EntriesRange(), record));
  EXPECT_TRUE(inside(helper.PrincipalEntriesRange(Id(1)), entry));
  EXPECT_FALSE(inside(helper.PrincipalEntriesRange(Id(1)), otherPrincipal));
  EXPECT_FALSE(inside(AccessKvHelper(6).EntriesRange(), entry)) << "another version's entries stay outside";
  EXPECT_TRUE(inside(Auth::AuthIndexRange(), index));
  EXPECT_TRUE(inside(Auth::AuthIndexFileRange(directory), index));
  // Only the counter differs, 43 against 42, so the range has to be bounded by the whole FileId.
  EXPECT_FALSE(inside(Auth::AuthIndexFileRange(FileId(43, 7)), index));
  EXPECT_EQ(Auth::AuthIndexKeyPrincipal(index), Id(1));
}

TEST(AccessEntriesTest, ValuesKeepTheirKeysAcrossChangesOfNameAndPermissions) {
  // The length 5 is given explicitly, because the first byte is zero and a C string would end
  // there. Key material has to survive such bytes.
  const SecureString accessKey(std::string("\x00key\xff", 5).c_str(), 5);
  const SecureString secondKey("second");
  const Permissions readWrite{1, 2};

  // Without a second key the value has four elements: format version, name, key and permissions. A
  // second key is appended as the fifth, so the size tells whether there is one.
  Tuple plain = AccessKvHelper::MakeEntryValue(std::nullopt, accessKey, readWrite, std::nullopt);
  EXPECT_EQ(plain.Size(), 4u);
  EXPECT_EQ(plain.Get(0).GetUInt8(), 1) << "format version";
  EXPECT_EQ(AccessKvHelper::ReadEntryName(plain), "") << "no name is the empty text";
  EXPECT_EQ(AccessKvHelper::ReadEntryKey(plain), accessKey);
  EXPECT_EQ(AccessKvHelper::ReadEntryPermissions(plain), readWrite);
  EXPECT_FALSE(AccessKvHelper::ReadEntrySecondKey(plain).has_value());

  Tuple both = AccessKvHelper::MakeEntryValue(std::string("Projects"), accessKey, Permissions{0}, secondKey);
  EXPECT_EQ(both.Size(), 5u);
  // The new name is longer than the old one, so the elements behind it move; both keys are read
  // again below to show that they survive.
  AccessKvHelper::SetEntryName(both, "Renamed share");
  AccessKvHelper::SetEntryPermissions(both, readWrite);
  EXPECT_EQ(AccessKvHelper::ReadEntryName(both), "Renamed share");
  EXPECT_EQ(AccessKvHelper::ReadEntryPermissions(both), readWrite);
  EXPECT_EQ(AccessKvHelper::ReadEntryKey(both), accessKey);
  EXPECT_EQ(AccessKvHelper::ReadEntrySecondKey(both), std::optional<SecureString>(secondKey));

  // Only the low eight bits of a stored word are permissions.
  Tuple wide = plain;
  // 0x1FF has nine bits set, and reading it gives 0xFF: the ninth bit is dropped rather than
  // refused.
  wide.Set(3, TupleElement(uint64_t{0x1FF}));
  EXPECT_EQ(AccessKvHelper::ReadEntryPermissions(wide).Bits(), 0xFF);
}

TEST(AccessEntriesTest, TheIndexMirrorsEveryEntryOfTheRunningVersionByDirectory) {
  // The builder object holds two functions: filter tells whether a key belongs to the index, and
  // builder derives the index entry from a stored record.
  const MetaStoreIndexBuilder index = Auth::AuthIndexBuilder::GetBuilderFunc();
  const FileId directory(42, 7);
  struct FilterCase {
    const char* name;
    Tuple key;
    bool indexed;
  };
  // The filter wants the byte 0x81 and at least one element behind it. It does not look at what
  // that element is, so a text passes as well as a FileId.
  const std::vector<FilterCase> filters = {
      {"0x81 alone", BuildTuple({uint8_t{0x81}}), false},
      {"0x81 and a FileId", BuildTuple({uint8_t{0x81}, directory}), true},
      {"0x81 and a text", BuildTuple({uint8_t{0x81}, TupleElement("x")}), true},
      {"index key", Auth::MakeAuthIndexKey(Id(1), directory), true},
      {"0x80", BuildTuple({uint8_t{0x80}, directory}), false},
      {"0x82", BuildTuple({uint8_t{0x82}, directory}), false},
      {"access entry", AccessKvHelper(16).MakeAccessEntryKey(Id(1), directory), false},
  };
  for (const FilterCase& c : filters) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(index.filter(c.key), c.indexed);
  }

  // The value is not an entry value at all: the index is derived from the key alone, which also
  // lets it work on sealed values.
  const Tuple anyValue = BuildTuple({TupleElement("sealed for the principal")});
  const Tuple v7Entry = AccessKvHelper(16).MakeAccessEntryKey(Id(1), directory);
  const Tuple v6Entry = AccessKvHelper(6).MakeAccessEntryKey(Id(1), directory);
  // Before the version is known the builder cannot tell an entry.
  GetKelsumContext() = KelsumContext();
  try {
    (void)index.builder(ConstKeyValue(v7Entry, anyValue));
    ADD_FAILURE() << "built before the version was known";
  } catch (const AssertionFailedException& error) {
    EXPECT_EQ(std::string(GetOriginalExceptionMessage(error)), "Querying the kelsum version before it is known.");
  }
  {
    // The same builder, taken earlier, works once the version is known.
    KelsumVersionSet version(7);
    // The entry key 16, 2, principal, directory becomes 0x81, directory, principal. With the
    // directory in front, all holders of one directory lie next to each other.
    const auto [key, value] = index.builder(ConstKeyValue(v7Entry, anyValue));
    EXPECT_EQ(key.ToString(), BuildTuple({uint8_t{0x81}, directory, Id(1)}).ToString());
    EXPECT_EQ(value.DataSize(), 0u);
    EXPECT_TRUE(index.filter(key));
    // An empty key is how the builder says that a record gets no index entry.
    EXPECT_EQ(index.builder(ConstKeyValue(v6Entry, anyValue)).first.DataSize(), 0u) << "another version's entry";
    const Tuple record = BuildTuple({uint8_t{16}, uint8_t{1}, Id(1)});
    EXPECT_EQ(index.builder(ConstKeyValue(record, anyValue)).first.DataSize(), 0u) << "a principal record";
  }
  {
    KelsumVersionSet version(6);
    // The prefix does not enter the index key, so under version 6 an entry with prefix 6 gives the
    // same index key as its version 7 counterpart.
    EXPECT_EQ(index.builder(ConstKeyValue(v6Entry, Tuple())).first.ToString(),
              Auth::MakeAuthIndexKey(Id(1), directory).ToString());
  }
}

}  // namespace
