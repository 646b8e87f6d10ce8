/*
 * Checks how UnixFsPlatformHelper reports and changes the mode and owner of an entry, with the
 * attributes kept in a map. A setter call goes through the helper into the store's SetAttribute or
 * RemoveAttribute, which count it, and a later Report reads the result back through the same
 * helper. The tests compare the stored tuple, the reported entry and the counters, so a needless
 * write fails a test just as a wrong value does. Values seeded with Put or PutBytes bypass the
 * counters. The last test needs no store: it checks the text made from mode bits.
 */
#include <unistd.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Common/Buffers/MutableBuffer.h"
#include "Common/Tuple/Tuple.h"
#include "Platform/Unix/UnixFsPlatformHelper.h"

namespace {

// Signed, because SetUnixOwner takes signed ids in which -1 stands for "leave this one"; the
// reported ids are unsigned, hence the casts where the two are compared.
const int32_t kUid = static_cast<int32_t>(::getuid());
const int32_t kGid = static_cast<int32_t>(::getgid());

// Attributes of entries in memory, counting the changes made to them.
class MemoryAttributeStore : public ReservedAttributeStore {
 public:
  // The visibility is kept beside the bytes so that a test can check which one the helper passed.
  struct Value {
    std::string bytes;
    int32_t visibility = 0;
  };

  // The first id takes no part in the key, here or in SetAttribute: an entry is found by its file
  // id and attribute name alone. When nothing is found, `value` is left untouched and the result
  // is false.
  bool GetAttribute(const FileId&, const FileId& fileId, const std::string& name, MutableBuffer* value) override {
    const auto found = values_.find({fileId.ToString(), name});
    if (found == values_.end()) {
      return false;
    }
    // The buffer is sized before the copy, since memcpy writes straight into it. An attribute of
    // zero bytes still returns true, so the helper can meet a present but empty value.
    value->SetBufferSize(found->second.bytes.size());
    if (!found->second.bytes.empty()) {
      std::memcpy(value->Data(), found->second.bytes.data(), found->second.bytes.size());
    }
    return true;
  }
  void SetAttribute(const FileId&, const FileId& fileId, const std::string& name, int32_t visibility,
                    const MemRange& value) override {
    // Counted even when the new value equals the old one; that is how a redundant write shows up
    // in a test.
    ++sets;
    values_[{fileId.ToString(), name}] = {std::string(value.Data(), value.Size()), visibility};
  }
  void RemoveAttribute(const FileId& fileId, const std::string& name) override {
    // Counted whether or not the attribute exists, so an unneeded removal shows up as well.
    ++removes;
    values_.erase({fileId.ToString(), name});
  }

  // The stored tuple's elements as text, "" when absent.
  std::string Describe(const FileId& fileId, const std::string& name) const {
    const auto found = values_.find({fileId.ToString(), name});
    if (found == values_.end()) {
      return "";
    }
    return ConstTuple(found->second.bytes).ToString();
  }
  // The pointer leads into the map's node: it survives changes to other attributes but dangles
  // once this one is removed, so tests look the attribute up again after a removal.
  const Value* Find(const FileId& fileId, const std::string& name) const {
    const auto found = values_.find({fileId.ToString(), name});
    return found == values_.end() ? nullptr : &found->second;
  }
  // Seeds a value as if it had been there before the test, leaving `sets` alone and the visibility
  // at 0.
  void Put(const FileId& fileId, const std::string& name, const Tuple& tuple) {
    PutBytes(fileId, name, std::string(tuple.Data(), tuple.DataSize()));
  }
  void PutBytes(const FileId& fileId, const std::string& name, const std::string& bytes) {
    values_[{fileId.ToString(), name}] = {bytes, 0};
  }

  int sets = 0;
  int removes = 0;

 private:
  std::map<std::pair<std::string, std::string>, Value> values_;
};

// Each test gets a store and a helper of its own, so the counters start at zero and no attribute
// carries over.
class UnixPermissionsTest : public ::testing::Test {
 protected:
  // Fills a fresh entry, so nothing from an earlier report can pass for a result. The type matters
  // because the default mode depends on it when no mode is stored.
  UnixEntry Report(uint8_t type) {
    UnixEntry entry;
    entry.linkId = link_;
    entry.fileId = file_;
    entry.type = type;
    helper_.GetUnixPermisssions(&entry);
    return entry;
  }
  int Writes() const { return store_.sets + store_.removes; }

  MemoryAttributeStore store_;
  // Built from the address of store_, which therefore has to be declared above it.
  UnixFsPlatformHelper helper_{&store_};
  FileId link_{};
  FileId file_ = FileId::Root();
};

TEST_F(UnixPermissionsTest, NewEntriesReportTheDefaults) {
  // The defaults for types 1 to 3 carry file type bits: 0100000 regular file, 040000 directory,
  // 0120000 symbolic link. Types 4 and 0 get the bare permissions 0777.
  struct Case {
    uint8_t type;
    uint32_t mode;
  } const cases[] = {{1, 0100644}, {2, 040755}, {3, 0120777}, {4, 0777}, {0, 0777}};
  for (const Case& c : cases) {
    const UnixEntry entry = Report(c.type);
    EXPECT_EQ(entry.unixMode, c.mode) << int(c.type);
    EXPECT_EQ(entry.unixUserId, static_cast<uint32_t>(kUid));
    EXPECT_EQ(entry.unixGroupId, static_cast<uint32_t>(kGid));
  }
  // Reporting a default must not store it: five reports leave both counters at zero.
  EXPECT_EQ(Writes(), 0);
  FsPlatformHelperBase& base = helper_;
  UnixEntry entry;
  base.FillExtraAttributes(&entry);
}

TEST_F(UnixPermissionsTest, ChangedModeIsStoredAndTheDefaultRemovesIt) {
  helper_.SetUnixMode(link_, file_, 0100600);
  const auto* stored = store_.Find(file_, "$ov.g");
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->visibility, -2);
  // 33152 is 0100600 in decimal: 32768 for the regular file bit plus 384 for 0600. The type bits
  // are stored along with the permissions.
  EXPECT_EQ(store_.Describe(file_, "$ov.g"), ConstTuple(Tuple().Append(uint32_t{33152})).ToString());
  EXPECT_EQ(Report(1).unixMode, 0100600u);

  helper_.SetUnixMode(link_, file_, 0100600);  // already so: nothing written
  EXPECT_EQ(store_.sets, 1);

  // The type bits of the passed mode say which default applies. 0100644 is the default of a
  // regular file, so the attribute is dropped rather than rewritten.
  helper_.SetUnixMode(link_, file_, 0100644);
  EXPECT_EQ(store_.Find(file_, "$ov.g"), nullptr);
  EXPECT_EQ(store_.removes, 1);
  EXPECT_EQ(Report(1).unixMode, 0100644u);
}

// Without type bits a mode is compared with 0777, the default of types 4 and 0. So 0777 writes
// nothing and a regular file goes on reporting 0100644, while 0700 differs, is stored as passed
// and comes back without type bits.
TEST_F(UnixPermissionsTest, ModeWithoutTypeBitsIsMeasuredAgainstOtherTypes) {
  helper_.SetUnixMode(link_, file_, 0777);
  EXPECT_EQ(Writes(), 0);
  EXPECT_EQ(Report(1).unixMode, 0100644u);
  helper_.SetUnixMode(link_, file_, 0700);
  EXPECT_EQ(store_.sets, 1);
  EXPECT_EQ(Report(1).unixMode, 0700u);
}

TEST_F(UnixPermissionsTest, DefaultModeKeepsFurtherElements) {
  Tuple stored;
  // A second element makes removal wrong, as it would lose "extra". The default mode is then
  // written out in the first element.
  stored.Append(uint32_t{0100600}).Append("extra");
  store_.Put(file_, "$ov.g", stored);
  helper_.SetUnixMode(link_, file_, 0100644);
  EXPECT_EQ(store_.removes, 0);
  EXPECT_EQ(store_.Describe(file_, "$ov.g"),
            ConstTuple(Tuple().Append(uint32_t{0100644}).Append("extra")).ToString());
}

TEST_F(UnixPermissionsTest, OwnerChangesThatChangeNothingWriteNothing) {
  // Three ways to change nothing: both ids left alone, both equal to the process's, and one of
  // each.
  helper_.SetUnixOwner(link_, file_, {-1, -1});
  helper_.SetUnixOwner(link_, file_, {kUid, kGid});
  helper_.SetUnixOwner(link_, file_, {kUid, -1});
  EXPECT_EQ(Writes(), 0);
}

TEST_F(UnixPermissionsTest, OwnerIsStoredAsPassedAndMergedLater) {
  helper_.SetUnixOwner(link_, file_, {2000, -1});
  const auto* stored = store_.Find(file_, "$ov.c");
  ASSERT_NE(stored, nullptr);
  // The owner is stored with visibility 1, the mode above with -2.
  EXPECT_EQ(stored->visibility, 1);
  EXPECT_EQ(store_.Describe(file_, "$ov.c"),
            ConstTuple(Tuple().Append(uint32_t{2000}).Append(uint32_t(-1))).ToString());
  UnixEntry entry = Report(1);
  EXPECT_EQ(entry.unixUserId, 2000u);
  // The stored group is -1, which 32 unsigned bits hold as 4294967295. A report must not hand that
  // out, but falls back to the process's group.
  EXPECT_EQ(entry.unixGroupId, static_cast<uint32_t>(kGid));

  helper_.SetUnixOwner(link_, file_, {-1, 3000});  // keeps the stored user
  EXPECT_EQ(store_.Describe(file_, "$ov.c"),
            ConstTuple(Tuple().Append(uint32_t{2000}).Append(uint32_t{3000})).ToString());
  // Merging (2000, -1) into the stored (2000, 3000) gives (2000, 3000) again, so the count stays
  // at the two earlier writes.
  helper_.SetUnixOwner(link_, file_, {2000, -1});  // merges to what is stored
  EXPECT_EQ(store_.sets, 2);
  entry = Report(2);
  EXPECT_EQ(entry.unixUserId, 2000u);
  EXPECT_EQ(entry.unixGroupId, 3000u);
}

TEST_F(UnixPermissionsTest, BackToTheProcessOwnerClearsTheAttribute) {
  helper_.SetUnixOwner(link_, file_, {2000, 3000});
  helper_.SetUnixOwner(link_, file_, {kUid, kGid});
  // Both ids are back at their defaults and nothing else is in the tuple, so the whole attribute
  // goes.
  EXPECT_EQ(store_.Find(file_, "$ov.c"), nullptr);
  EXPECT_EQ(store_.removes, 1);

  // With further elements the ids are emptied instead.
  Tuple stored;
  stored.Append(uint32_t{2000}).Append(uint32_t{3000}).Append("extra");
  store_.Put(file_, "$ov.c", stored);
  helper_.SetUnixOwner(link_, file_, {kUid, -1 == kGid ? 0 : kGid});
  EXPECT_EQ(
      store_.Describe(file_, "$ov.c"),
      ConstTuple(Tuple().Append(TupleElement::Empty()).Append(TupleElement::Empty()).Append("extra")).ToString());
  const UnixEntry entry = Report(1);
  EXPECT_EQ(entry.unixUserId, static_cast<uint32_t>(kUid));
  EXPECT_EQ(entry.unixGroupId, static_cast<uint32_t>(kGid));

  // Emptied ids count as absent: a new owner fills them, keeping "extra".
  helper_.SetUnixOwner(link_, file_, {2001, 3001});
  EXPECT_EQ(store_.Describe(file_, "$ov.c"),
            ConstTuple(Tuple().Append(uint32_t{2001}).Append(uint32_t{3001}).Append("extra")).ToString());
}

TEST_F(UnixPermissionsTest, EmptyAttributeCountsAsAbsent) {
  // An attribute can be present and yet hold no elements; reading its first element without a
  // check would fail here.
  store_.Put(file_, "$ov.g", Tuple());
  store_.Put(file_, "$ov.c", Tuple());
  const UnixEntry entry = Report(2);
  EXPECT_EQ(entry.unixMode, 040755u);
  EXPECT_EQ(entry.unixUserId, static_cast<uint32_t>(kUid));
}

// Stored values come from other nodes and may be damaged. Bytes that do not
// form a tuple read as absent (the defaults), and a later change replaces
// them with a well-formed value. Each case is cut short inside an element, so
// walking it unchecked reads past the stored bytes.
TEST_F(UnixPermissionsTest, MalformedAttributesReadAsAbsent) {
  // The lengths are given explicitly because some cases contain zero bytes, at which a string
  // built from the bare literal would end.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"UInt32 tag alone", std::string("\x03", 1)},
      {"UInt32 cut short", std::string("\x03\x80\x81", 3)},
      {"UInt64 tag alone", std::string("\x04", 1)},
      {"first id whole, second cut", std::string("\x03\xD0\x07\0\0\x03\xB8", 7)},
      {"string longer than stored", std::string("\x01\x10\0ab", 5)},
      {"nested tuple longer than stored", std::string("\x07\x09\0\x02\x01", 5)},
      {"unknown tag", std::string("\x13\x01\x02\x03\x04", 5)},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    // Both attributes are overwritten in each round, since the previous round left well-formed
    // values behind.
    store_.PutBytes(file_, "$ov.g", bytes);
    store_.PutBytes(file_, "$ov.c", bytes);
    UnixEntry entry = Report(1);
    EXPECT_EQ(entry.unixMode, 0100644u);
    // In the case whose first id is whole, that id must not be used either: a tuple damaged
    // anywhere counts as absent altogether.
    EXPECT_EQ(entry.unixUserId, static_cast<uint32_t>(kUid));
    EXPECT_EQ(entry.unixGroupId, static_cast<uint32_t>(kGid));
    // Same damaged bytes, asked for as a directory: the default follows the type passed in.
    EXPECT_EQ(helper_.GetUnixMode(link_, file_, 2), 040755u);

    helper_.SetUnixMode(link_, file_, 0100600);
    // The damaged value offers no group to merge, so -1 is stored as passed.
    helper_.SetUnixOwner(link_, file_, {2000, -1});
    EXPECT_EQ(store_.Describe(file_, "$ov.g"), ConstTuple(Tuple().Append(uint32_t{0100600})).ToString());
    EXPECT_EQ(store_.Describe(file_, "$ov.c"),
              ConstTuple(Tuple().Append(uint32_t{2000}).Append(uint32_t(-1))).ToString());
    entry = Report(1);
    EXPECT_EQ(entry.unixMode, 0100600u);
    EXPECT_EQ(entry.unixUserId, 2000u);
    EXPECT_EQ(entry.unixGroupId, static_cast<uint32_t>(kGid));
  }
}

TEST(DescribeUnixModeTest, NamesTypeAndPermissions) {
  // 0644 splits into three octal digits: 6 is rw-, and each 4 is r--.
  EXPECT_EQ(UnixFsPlatformHelper::DescribeUnixMode(0100644),
            "Unix File Attributes: EntryType(file); OwnerPermissions(rw-), "
            "GroupPermissions(r--), OthersPermissions(r--), SetUID(-), SetGID(-), Sticky(-); ");
  // The leading 1 of 1777 is the sticky bit, 01000.
  EXPECT_EQ(UnixFsPlatformHelper::DescribeUnixMode(041777),
            "Unix File Attributes: EntryType(directory); OwnerPermissions(rwx), "
            "GroupPermissions(rwx), OthersPermissions(rwx), SetUID(-), SetGID(-), Sticky(yes); ");
  // 06751 has no type bits, hence "other". The 6 is set-user-id (4) plus set-group-id (2), and 751
  // reads rwx, r-x, --x.
  EXPECT_EQ(UnixFsPlatformHelper::DescribeUnixMode(06751),
            "Unix File Attributes: EntryType(other); OwnerPermissions(rwx), "
            "GroupPermissions(r-x), OthersPermissions(--x), SetUID(yes), SetGID(yes), Sticky(-); ");
  // The remaining types in hexadecimal: 0xA000 is 0120000, the same link bits as above. Only the
  // type's name is looked for, as the permissions are covered already.
  struct Case {
    uint32_t bits;
    const char* name;
  } const types[] = {{0xA000, "link"},
                     {0x2000, "character device"},
                     {0x6000, "block device"},
                     {0x1000, "pipe"},
                     {0xC000, "socket"}};
  for (const Case& c : types) {
    EXPECT_NE(UnixFsPlatformHelper::DescribeUnixMode(c.bits).find(std::string("EntryType(") + c.name + ")"),
              std::string::npos);
  }
}

}  // namespace
