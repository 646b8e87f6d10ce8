#include "BlockStore/CacheStore/CacheRecords.h"

#include <functional>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "Common/Exceptions.h"
#include "Common/Tuple/ConstTuple.h"
#include "ThrownBy.h"

namespace {

namespace R = BlockStore::CacheRecords;
using BlockStore::ExtendedObjectId;
using BlockStore::PageDescriptor;

PageDescriptor APage(uint32_t snapshot) {
  PageDescriptor page;
  page.objectId = FileId(42, 7);
  page.snapshotId = snapshot;
  page.pageId = 9;
  page.blockId = 3;
  page.storedBytes = 4096;
  page.checksum = std::string("\x00\x01\xFF", 3);
  page.version = Version(2, 5);
  page.pinned = true;
  return page;
}

TEST(CacheRecords, RecordsDecodeToWhatWasEncoded) {
  for (uint32_t snapshot : {PageDescriptor::kLiveSnapshot, 6u}) {
    SCOPED_TRACE(snapshot);
    const PageDescriptor page = APage(snapshot);
    const PageDescriptor decoded = R::DecodePageRecord(9, R::PageRecordValue(page).GetRange());
    EXPECT_EQ(ToString(decoded), ToString(page));
    const Tuple key = R::ObjectRecordKey(page.objectId, snapshot, page.blockId);
    EXPECT_EQ(R::DecodeObjectRecordBlock(key.GetRange()), 3u);
    EXPECT_EQ(R::DecodeObjectRecordObject(key.GetRange()), page.GetObject());
    PageDescriptor fromValue;
    R::DecodeObjectRecordValue(R::ObjectRecordValue(page).GetRange(), &fromValue);
    EXPECT_EQ(fromValue.pageId, 9u);
    EXPECT_EQ(fromValue.storedBytes, 4096u);
    EXPECT_TRUE(fromValue.pinned);
  }
  uint64_t time = 0;
  uint64_t pageId = 0;
  R::DecodeDirtyOrderKey(R::ObjectDirtyKey(FileId(42, 7), 77, 9).GetRange(), &time, &pageId);
  EXPECT_EQ(time, 77u);
  EXPECT_EQ(pageId, 9u);
  R::DecodeDirtyOrderKey(R::TimeDirtyKey(78, 10).GetRange(), &time, &pageId);
  EXPECT_EQ(time, 78u);
  EXPECT_EQ(pageId, 10u);
  EXPECT_EQ(R::DecodeDirtyRecordTime(R::DirtyRecordValue(79).GetRange()), 79u);
}

TEST(CacheRecords, FamilyPrefixesKeepTheirTerminatingNul) {
  // ("H", page 9): a string element of 'H' and its NUL, then the 8-byte id.
  const Tuple key = R::PageRecordKey(9);
  const ConstTuple tuple(key.GetRange());
  ASSERT_EQ(tuple.Size(), 2u);
  EXPECT_EQ(tuple.Get(0).TextAsString(), std::string("H\0", 2));
  EXPECT_EQ(tuple.Get(1).GetUInt64(), 9u);
  EXPECT_EQ(ConstTuple(R::ObjectRecordKey(FileId(1, 1), 4, 0).GetRange()).Get(0).TextAsString(),
            std::string("SN\0", 3));
}

TEST(CacheRecords, DamagedRecordsAreRefusedWithoutReadingPastThem) {
  const Tuple good = R::PageRecordValue(APage(PageDescriptor::kLiveSnapshot));
  const std::string bytes(good.Data(), good.DataSize());
  const std::vector<std::pair<std::string, std::string>> damaged = {
      {"Empty", ""},
      {"Truncated", bytes.substr(0, bytes.size() / 2)},
      {"Garbage", std::string("\xFF\xFE\x13\x99\x01", 5)},
      {"TooFewElements", std::string(R::DirtyRecordValue(1).Data(), R::DirtyRecordValue(1).DataSize())},
  };
  for (const auto& [label, record] : damaged) {
    SCOPED_TRACE(label);
    const MemRange range(record.data(), record.size());
    EXPECT_EQ(MessageOf<KeyValueParseException>([&] { R::DecodePageRecord(1, range); }),
              "Damaged page index record");
  }
  for (const auto& [label, record] : std::vector<std::pair<std::string, std::string>>{
           {"Empty", ""}, {"Garbage", std::string("\xFF\xFE\x13", 3)}}) {
    SCOPED_TRACE(label);
    const MemRange range(record.data(), record.size());
    uint64_t time = 0;
    uint64_t pageId = 0;
    EXPECT_THROW(R::DecodeDirtyOrderKey(range, &time, &pageId), KeyValueParseException);
    EXPECT_THROW(R::DecodeObjectRecordBlock(range), KeyValueParseException);
    EXPECT_THROW(R::DecodeDirtyRecordTime(range), KeyValueParseException);
    EXPECT_THROW(R::DecodePageRecordPageId(range), KeyValueParseException);
  }
  EXPECT_THROW(R::ReadRawUInt64(MemRange("1234567", 7)), std::bad_cast);
  EXPECT_EQ(R::ReadRawUInt64(MemRange("\x05\0\0\0\0\0\0\0", 8)), 5u);
}

TEST(CacheRecords, AllocatorAndEvictionRecordsKeepTheirLayout) {
  // (family text with its NUL, u64 number) for the per-page families.
  for (const auto& [family, key] :
       std::vector<std::pair<std::string, Tuple>>{{std::string("F\0", 2), R::FreePageKey(7)},
                                                  {std::string("S\0", 2), R::PageSequenceKey(7)},
                                                  {std::string("P\0", 2), R::SequencePageKey(7)}}) {
    SCOPED_TRACE(family);
    const ConstTuple tuple(key.GetRange());
    ASSERT_EQ(tuple.Size(), 2u);
    EXPECT_EQ(tuple.Get(0).TextAsString(), family);
    EXPECT_EQ(tuple.Get(1).GetType(), TupleElementType::UInt64);
    EXPECT_EQ(tuple.Get(1).GetUInt64(), 7u);
  }
  EXPECT_EQ(R::DecodeFreePageId(R::FreePageKey(12).GetRange()), 12u);
  EXPECT_EQ(R::DecodeSequencePageSequence(R::SequencePageKey(3).GetRange()), 3u);
  const Tuple versionKey = R::AllocatorVersionKey();
  const ConstTuple version(versionKey.GetRange());
  EXPECT_EQ(version.Get(0).TextAsString(), std::string("MA\0", 3));
  EXPECT_EQ(version.Get(1).GetType(), TupleElementType::UInt8);
  EXPECT_EQ(R::DecodeAllocatorVersion(R::AllocatorVersionValue(4).GetRange()), 4u);
  EXPECT_EQ(R::DecodeAllocatorVersion(MemRange()), 1u);
  const Tuple statKey = R::EvictionStatKey(2);
  EXPECT_EQ(ConstTuple(statKey.GetRange()).Get(0).TextAsString(), std::string("ME\0", 3));
  const std::string raw = R::RawUInt64(0x0102030405060708);
  EXPECT_EQ(R::ReadRawUInt64(MemRange(raw.data(), raw.size())), 0x0102030405060708u);
  // Damaged: garbage, a key with too few elements, a number of the wrong width.
  const Tuple narrow = [] {
    Tuple t;
    t.Append(TupleElement("F"));
    t.Append(TupleElement(static_cast<uint32_t>(7)));
    return t;
  }();
  for (const std::string& record :
       {std::string("\xFF\xFE\x13", 3), std::string(), std::string(narrow.Data(), narrow.DataSize())}) {
    const MemRange range(record.data(), record.size());
    EXPECT_THROW(R::DecodeFreePageId(range), KeyValueParseException);
    EXPECT_THROW(R::DecodeSequencePageSequence(range), KeyValueParseException);
  }
  const Tuple wrongVersion = R::FreePageKey(1);  // a string first: no version number
  EXPECT_EQ(MessageOf<KeyValueParseException>([&] { R::DecodeAllocatorVersion(wrongVersion.GetRange()); }),
            "Damaged page index record");
}

}  // namespace
