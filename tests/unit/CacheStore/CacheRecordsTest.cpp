/*
 * Pins down how the cache's index records are laid out and read back, by encoding keys and values
 * with the functions of R and decoding them again. One descriptor with fixed numbers feeds most
 * tests, and its values reappear as the expected answers. The first tests cover round trips and
 * exact key text; the table-driven ones then build tuples element by element to find where a
 * decoder starts to refuse, and how it reads an element of the wrong kind. The last test passes
 * sample records, intact and damaged, through R::IsIntactRecord, which is stricter than some of
 * the decoders.
 */
#include "BlockStore/CacheStore/CacheRecords.h"

#include <functional>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "BlockStore/Common/BlockBuffer.h"
#include "Common/Exceptions.h"
#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/Tuple.h"
#include "ThrownBy.h"

namespace {

namespace R = BlockStore::CacheRecords;
using BlockStore::ExtendedObjectId;
using BlockStore::PageDescriptor;

// The tests repeat these numbers as literals (page 9, block 3, 4096 bytes, version 2.5, file
// 42/7), so a change here must be made in their expected answers too. Pinned is true so that a
// decoder that drops the flag is noticed.
PageDescriptor APage(uint32_t snapshot) {
  PageDescriptor page;
  page.objectId = FileId(42, 7);
  page.snapshotId = snapshot;
  page.pageId = 9;
  page.blockId = 3;
  page.storedBytes = 4096;
  // The length 3 is given because the first byte is NUL: built from the bare literal, the string
  // would be empty.
  page.checksum = std::string("\x00\x01\xFF", 3);
  page.version = Version(2, 5);
  page.pinned = true;
  return page;
}

TEST(CacheRecords, RecordsDecodeToWhatWasEncoded) {
  // A live page and one of snapshot 6 take different paths: the live object key starts with "A", a
  // snapshot's with "SN" and wraps the live form inside it.
  for (uint32_t snapshot : {PageDescriptor::kLiveSnapshot, 6u}) {
    SCOPED_TRACE(snapshot);
    const PageDescriptor page = APage(snapshot);
    // The page id is passed in because the value does not hold it; it is part of the record's key.
    // The descriptors are compared through their text.
    const PageDescriptor decoded = R::DecodePageRecord(9, R::PageRecordValue(page).GetRange());
    EXPECT_EQ(ToString(decoded), ToString(page));
    const Tuple key = R::ObjectRecordKey(page.objectId, snapshot, page.blockId);
    EXPECT_EQ(R::DecodeObjectRecordBlock(key.GetRange()), 3u);
    // The object is the file id together with the snapshot, so for snapshot 6 the decoder has to
    // gather it from both levels of the key.
    EXPECT_EQ(R::DecodeObjectRecordObject(key.GetRange()), page.GetObject());
    PageDescriptor fromValue;
    R::DecodeObjectRecordValue(R::ObjectRecordValue(page).GetRange(), &fromValue);
    EXPECT_EQ(fromValue.pageId, 9u);
    EXPECT_EQ(fromValue.storedBytes, 4096u);
    EXPECT_TRUE(fromValue.pinned);
  }
  uint64_t time = 0;
  uint64_t pageId = 0;
  // One decoder serves both dirty orders: ("O", file, time, page) and ("T", time, page). The
  // second call uses 78 and 10 so that outputs left over from the first, 77 and 9, cannot pass.
  R::DecodeDirtyOrderKey(R::ObjectDirtyKey(FileId(42, 7), 77, 9).GetRange(), &time, &pageId);
  EXPECT_EQ(time, 77u);
  EXPECT_EQ(pageId, 9u);
  R::DecodeDirtyOrderKey(R::TimeDirtyKey(78, 10).GetRange(), &time, &pageId);
  EXPECT_EQ(time, 78u);
  EXPECT_EQ(pageId, 10u);
  EXPECT_EQ(R::DecodeDirtyRecordTime(R::DirtyRecordValue(79).GetRange()), 79u);
  R::TruncationRecord truncation;
  truncation.fileId = FileId(42, 7);
  truncation.firstRemovedBlock = 5;
  truncation.blockIndex = 4;
  truncation.blockBytes = std::string("\x00aux\x00data", 9);
  EXPECT_EQ(R::DecodeTruncationKey(R::TruncationKey(truncation.fileId).GetRange()), truncation.fileId);
  // A truncation and its block have separate keys. The block's key is well-formed, so it gives no
  // file id rather than an exception.
  EXPECT_EQ(R::DecodeTruncationKey(R::TruncationBlockKey(truncation.fileId).GetRange()), std::nullopt);
  const std::string bytes = R::TruncationBlockValue(truncation);
  const R::TruncationRecord read = R::DecodeTruncation(truncation.fileId, R::TruncationValue(truncation).GetRange(),
                                                       MemRange(bytes.data(), bytes.size()));
  EXPECT_EQ(read.fileId, truncation.fileId);
  EXPECT_EQ(read.firstRemovedBlock, 5u);
  EXPECT_EQ(read.blockIndex, 4u);
  EXPECT_EQ(read.blockBytes, truncation.blockBytes);
  // A dirty record's value is a valid tuple holding a single number, so the refusal comes from its
  // contents not fitting a truncation, not from unreadable bytes.
  const Thrown damaged = ThrownBy<KeyValueParseException>(
      [&] { R::DecodeTruncation(truncation.fileId, R::DirtyRecordValue(5).GetRange(), MemRange()); });
  EXPECT_EQ(damaged.message, "Damaged page index record");
}

TEST(CacheRecords, FamilyPrefixesKeepTheirTerminatingNul) {
  // ("H", page 9): a string element of 'H' and its NUL, then the 8-byte id.
  const Tuple key = R::PageRecordKey(9);
  const ConstTuple tuple(key.GetRange());
  ASSERT_EQ(tuple.Size(), 2u);
  // TextAsString gives the NUL back as part of the text, hence the explicit lengths:
  // std::string("H\0") without one would stop at "H" and never match.
  EXPECT_EQ(tuple.Get(0).TextAsString(), std::string("H\0", 2));
  EXPECT_EQ(tuple.Get(1).GetUInt64(), 9u);
  // Any snapshot other than the live one selects the "SN" family, here snapshot 4.
  EXPECT_EQ(ConstTuple(R::ObjectRecordKey(FileId(1, 1), 4, 0).GetRange()).Get(0).TextAsString(),
            std::string("SN\0", 3));
}

TEST(CacheRecords, DamagedRecordsAreRefusedWithoutReadingPastThem) {
  const Tuple good = R::PageRecordValue(APage(PageDescriptor::kLiveSnapshot));
  const std::string bytes(good.Data(), good.DataSize());
  // From no bytes at all to a well-formed tuple that is too short: the last entry has one element,
  // where a page record needs at least five.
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
  // A shorter list than above, because a lone number is a complete record for
  // DecodeDirtyRecordTime, and the too-few-elements entry would rightly be accepted there.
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
  // Raw numbers are not tuples: they are exactly 8 bytes, and another length raises std::bad_cast
  // instead of the parse exception of the tuple decoders.
  EXPECT_THROW(R::ReadRawUInt64(MemRange("1234567", 7)), std::bad_cast);
  // The least significant byte comes first: 05 followed by seven zeros is 5.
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
    // The width is part of the layout: a 4-byte 7 would be another key, and the decoders of these
    // families refuse it, as the narrow key below shows.
    EXPECT_EQ(tuple.Get(1).GetType(), TupleElementType::UInt64);
    EXPECT_EQ(tuple.Get(1).GetUInt64(), 7u);
  }
  EXPECT_EQ(R::DecodeFreePageId(R::FreePageKey(12).GetRange()), 12u);
  EXPECT_EQ(R::DecodeSequencePageSequence(R::SequencePageKey(3).GetRange()), 3u);
  // Kept in a variable so that the tuple still exists while the lines below read through the
  // ConstTuple made from its range.
  const Tuple versionKey = R::AllocatorVersionKey();
  const ConstTuple version(versionKey.GetRange());
  EXPECT_EQ(version.Get(0).TextAsString(), std::string("MA\0", 3));
  // The number itself is not compared here, so its one-byte type is all this test fixes about the
  // second element.
  EXPECT_EQ(version.Get(1).GetType(), TupleElementType::UInt8);
  EXPECT_EQ(R::DecodeAllocatorVersion(R::AllocatorVersionValue(4).GetRange()), 4u);
  // An empty value is not damage here: it stands for allocator version 1, and WrittenRecords lists
  // such a record among the intact ones.
  EXPECT_EQ(R::DecodeAllocatorVersion(MemRange()), 1u);
  const Tuple statKey = R::EvictionStatKey(2);
  EXPECT_EQ(ConstTuple(statKey.GetRange()).Get(0).TextAsString(), std::string("ME\0", 3));
  // All eight bytes differ, so a lost or swapped byte changes the number. As the reader's byte
  // order is fixed by the check of 5 in the test above, this round trip fixes the writer's order
  // too.
  const std::string raw = R::RawUInt64(0x0102030405060708);
  EXPECT_EQ(R::ReadRawUInt64(MemRange(raw.data(), raw.size())), 0x0102030405060708u);
  // Damaged: garbage, a key with too few elements, a number of the wrong width.
  const Tuple narrow = [] {
    // The right family text and element count with a 4-byte number. These two decoders throw on
    // it, whereas DecodePageRecordPageId reads a number of the wrong width as zero.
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

// Each decoder reads the least record of its family (the elements it needs,
// the later formats' optional ones left out), refuses one element less as
// damaged, and reads a record with more elements than it knows (a later
// format's) as the one without them.
TEST(CacheRecords, EachDecoderReadsItsLeastRecordAndRefusesOneElementLess) {
  const FileId file(42, 7);
  // The live form of an object key, which the "SN" cases embed as their third element. It is
  // declared before the table because the cases are built from its range.
  const Tuple nested = BuildTuple({"A", file, static_cast<uint32_t>(3)});
  const auto page = [](MemRange value) { return ToString(R::DecodePageRecord(9, value)); };
  // Prints just the four fields an object record's value carries; the file, block and snapshot are
  // in its key and stay at their defaults here.
  const auto object = [](MemRange value) {
    PageDescriptor decoded;
    R::DecodeObjectRecordValue(value, &decoded);
    return std::to_string(decoded.pageId) + " " + std::to_string(decoded.storedBytes) + " " +
           decoded.version.ToString() + (decoded.pinned ? " pinned" : "");
  };
  const auto order = [](MemRange key) {
    uint64_t time = 0;
    uint64_t pageId = 0;
    R::DecodeDirtyOrderKey(key, &time, &pageId);
    return std::to_string(time) + " " + std::to_string(pageId);
  };
  // The three answers for a page record cut from its end: with 5 elements it has neither snapshot
  // nor flag and reads as live and unpinned, with 6 it is snapshot 6 unpinned, and with all 7 it
  // is pinned as well.
  PageDescriptor snapshotPage = APage(6);
  PageDescriptor unpinned = snapshotPage;
  unpinned.pinned = false;
  PageDescriptor live = unpinned;
  live.snapshotId = PageDescriptor::kLiveSnapshot;
  struct Case {
    const char* label;
    std::vector<TupleElement> elements;
    // How many leading elements the decoder cannot do without; those after them are optional.
    size_t least;
    std::function<std::string(MemRange)> decode;
    // What the decoder answers for the first `least` elements, then for
    // each further one.
    std::vector<std::string> answers;
  };
  const std::vector<Case> cases = {
      {"page record",
       {file, static_cast<uint32_t>(3), static_cast<uint32_t>(4096), MemRange("\x00\x01\xFF", 3), Version(2, 5),
        static_cast<uint32_t>(6), static_cast<uint8_t>(1)},
       5,
       page,
       {ToString(live), ToString(unpinned), ToString(snapshotPage)}},
      {"object record",
       {static_cast<uint64_t>(9), static_cast<uint32_t>(4096), Version(2, 5), static_cast<uint8_t>(1)},
       3,
       object,
       {"9 4096 " + Version(2, 5).ToString(), "9 4096 " + Version(2, 5).ToString() + " pinned"}},
      {"object record key, block",
       {"A", file, static_cast<uint32_t>(3)},
       3,
       [](MemRange key) { return std::to_string(R::DecodeObjectRecordBlock(key)); },
       {"3"}},
      {"snapshot object record key, block",
       {"SN", static_cast<uint32_t>(6), ConstTuple(nested.GetRange())},
       3,
       [](MemRange key) { return std::to_string(R::DecodeObjectRecordBlock(key)); },
       {"3"}},
      {"snapshot object record key, object",
       {"SN", static_cast<uint32_t>(6), ConstTuple(nested.GetRange())},
       3,
       [](MemRange key) {
         const BlockStore::ExtendedObjectId decoded = R::DecodeObjectRecordObject(key);
         return decoded.objectId.ToString() + " " + std::to_string(decoded.snapshotId);
       },
       {file.ToString() + " 6"}},
      {"live object record key, object",
       {"A", file},
       2,
       [](MemRange key) { return R::DecodeLiveObjectRecordObject(key).ToString(); },
       {file.ToString()}},
      {"page record key",
       {"H", static_cast<uint64_t>(9)},
       2,
       [](MemRange key) { return std::to_string(R::DecodePageRecordPageId(key)); },
       {"9"}},
      {"dirty record",
       {static_cast<uint64_t>(79), MemRange()},
       1,
       [](MemRange value) { return std::to_string(R::DecodeDirtyRecordTime(value)); },
       {"79", "79"}},
      {"dirty by object, object",
       {"O", file, static_cast<uint64_t>(77), static_cast<uint64_t>(9)},
       4,
       [](MemRange key) { return R::DecodeObjectDirtyObject(key).ToString(); },
       {file.ToString()}},
      {"dirty by object, order",
       {"O", file, static_cast<uint64_t>(77), static_cast<uint64_t>(9)},
       4,
       order,
       {"77 9"}},
      {"dirty by time", {"T", static_cast<uint64_t>(78), static_cast<uint64_t>(10)}, 3, order, {"78 10"}},
      {"free page",
       {"F", static_cast<uint64_t>(12)},
       2,
       [](MemRange key) { return std::to_string(R::DecodeFreePageId(key)); },
       {"12"}},
      {"invalidation by id",
       {"I", static_cast<uint8_t>(2), static_cast<uint64_t>(5)},
       3,
       [](MemRange key) { return std::to_string(R::DecodeInvalidationIdKey(key)); },
       {"5"}},
      {"invalidation by file",
       {"I", static_cast<uint8_t>(1), file},
       3,
       [](MemRange key) { return R::DecodeInvalidationFileKey(key).ToString(); },
       {file.ToString()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // One answer for each accepted length: a page record has 7 elements and needs 5, so 7 - 5 + 1
    // = 3 answers, for lengths 5, 6 and 7.
    ASSERT_EQ(c.answers.size(), c.elements.size() - c.least + 1);
    Tuple record;
    // The record is decoded before the next element is appended, so at each pass it holds exactly
    // `count` elements. The bound is inclusive to reach the full record, which is why the append
    // below needs its own check.
    for (size_t count = 0; count <= c.elements.size(); ++count) {
      SCOPED_TRACE(count);
      // Refusal is tested at one element less than the least, not at still shorter lengths. For a
      // dirty record, whose least is 1, this is the empty tuple.
      if (count + 1 == c.least) {
        EXPECT_EQ(MessageOf<KeyValueParseException>([&] { c.decode(record.GetRange()); }),
                  "Damaged page index record");
      } else if (count >= c.least) {
        EXPECT_EQ(c.decode(record.GetRange()), c.answers[count - c.least]);
      }
      if (count < c.elements.size()) {
        record.Append(c.elements[count]);
      }
    }
    // A later format's element after all the known ones.
    record.Append(TupleElement(static_cast<uint8_t>(5)));
    // The extra element must change nothing, so the expected answer is the one for the full known
    // record.
    EXPECT_EQ(c.decode(record.GetRange()), c.answers.back());
  }
}

// A record whose element is of another kind than its family's (a damaged
// file can hold one in a well-formed tuple) reads that element as the typed
// read of it answers: zero for a number of another width, the nil version.
TEST(CacheRecords, AnElementOfAnotherKindReadsAsItsTypedRead) {
  const FileId file(42, 7);
  // One value of each kind tried. Where it happens to be of the element's own kind, the case
  // simply checks another value: a 4-byte 7 as a page record's snapshot reads as snapshot 7 on
  // both sides.
  const std::vector<TupleElement> others = {static_cast<uint8_t>(1), static_cast<uint32_t>(7),
                                            static_cast<uint64_t>(8), "text", Version(3, 3)};
  // Each decoder, and the same fields read element by element through the
  // tuple's own typed reads.
  struct Case {
    const char* label;
    std::vector<TupleElement> elements;
    std::function<std::string(MemRange)> decode;
    std::function<std::string(const ConstTuple&)> reference;
  };
  const std::vector<Case> cases = {
      {"page record",
       {file, static_cast<uint32_t>(3), static_cast<uint32_t>(4096), MemRange("\x00\x01\xFF", 3), Version(2, 5),
        static_cast<uint32_t>(6), static_cast<uint8_t>(1)},
       [](MemRange value) { return ToString(R::DecodePageRecord(9, value)); },
       [](const ConstTuple& t) {
         PageDescriptor page;
         page.pageId = 9;
         // A file id element is read through the version read, so a plain Version(3, 3) put in its
         // place gives a file id, while a number or text gives that of the nil version.
         page.objectId = FileId(t.Get(0).GetVersion());
         page.blockId = t.Get(1).GetUInt32();
         page.storedBytes = t.Get(2).GetUInt32();
         const MemRange checksum = t.Get(3).GetMemRange();
         // The range of an element that is not bytes may have a null pointer, so assign is given
         // an empty literal instead.
         page.checksum.assign(checksum.Data() == nullptr ? "" : checksum.Data(), checksum.Size());
         page.version = t.Get(4).GetVersion();
         // Zero means live, so a snapshot of the wrong kind turns the page into a live one: an
         // 8-byte 8 reads as 0 here.
         page.snapshotId = t.Get(5).GetUInt32() == 0 ? PageDescriptor::kLiveSnapshot : t.Get(5).GetUInt32();
         // Only 1 means pinned; an element of another width reads as 0 and leaves the page
         // unpinned.
         page.pinned = t.Get(6).GetUInt8() == 1;
         return ToString(page);
       }},
      {"object record",
       {static_cast<uint64_t>(9), static_cast<uint32_t>(4096), Version(2, 5), static_cast<uint8_t>(1)},
       [](MemRange value) {
         PageDescriptor decoded;
         R::DecodeObjectRecordValue(value, &decoded);
         return ToString(decoded);
       },
       [](const ConstTuple& t) {
         PageDescriptor page;
         page.pageId = t.Get(0).GetUInt64();
         page.storedBytes = t.Get(1).GetUInt32();
         page.version = t.Get(2).GetVersion();
         page.pinned = t.Get(3).GetUInt8() == 1;
         return ToString(page);
       }},
      {"page record key",
       {"H", static_cast<uint64_t>(9)},
       [](MemRange key) { return std::to_string(R::DecodePageRecordPageId(key)); },
       [](const ConstTuple& t) { return std::to_string(t.Get(1).GetUInt64()); }},
      {"object record key",
       {"A", file, static_cast<uint32_t>(3)},
       [](MemRange key) { return std::to_string(R::DecodeObjectRecordBlock(key)); },
       [](const ConstTuple& t) { return std::to_string(t.Get(2).GetUInt32()); }},
  };
  for (const Case& c : cases) {
    // The family text stays: another one is another family.
    const bool keyed = c.elements.front().GetType() == TupleElementType::String;
    for (size_t at = keyed ? 1 : 0; at < c.elements.size(); ++at) {
      for (const TupleElement& other : others) {
        std::vector<TupleElement> elements = c.elements;
        elements[at] = other;
        Tuple record;
        for (const TupleElement& element : elements) {
          record.Append(element);
        }
        // The trace prints the altered tuple, since the label alone would not tell which element
        // was replaced or by what.
        SCOPED_TRACE(std::string(c.label) + ": " + ConstTuple(record.GetRange()).ToString());
        EXPECT_EQ(c.decode(record.GetRange()), c.reference(ConstTuple(record.GetRange())));
      }
    }
  }
}

}  // namespace

// Every record the cache's parts write, as they write it: what the open's
// check must keep.
std::vector<std::pair<std::string, std::pair<Tuple, std::string>>> WrittenRecords() {
  // Copies a value's bytes out of its tuple, because the returned list outlives the temporary
  // tuples made while filling it. The length is explicit as the bytes may contain NULs.
  const auto text = [](const Tuple& tuple) { return std::string(tuple.Data(), tuple.DataSize()); };
  const PageDescriptor live = APage(PageDescriptor::kLiveSnapshot);
  const PageDescriptor snapshot = APage(6);
  Tuple cacheId;
  cacheId.Append("5b8c0f57-0d4e-4a0b-9b1e-3f1f5c7d0a11");
  Tuple marker;
  R::TruncationRecord truncation;
  truncation.fileId = live.objectId;
  truncation.firstRemovedBlock = 4;
  truncation.blockIndex = BlockStore::Block::kMetadataBlockIndex;
  // 307200 bytes, so that a size limit in the check below that of a large block would show up as a
  // refused record.
  truncation.blockBytes = std::string(300 * 1024, '\x01');
  return {
      {"object record", {R::ObjectRecordKey(live.objectId, live.snapshotId, 3), text(R::ObjectRecordValue(live))}},
      {"snapshot object record",
       {R::ObjectRecordKey(snapshot.objectId, 6, 3), text(R::ObjectRecordValue(snapshot))}},
      {"page record", {R::PageRecordKey(9), text(R::PageRecordValue(live))}},
      {"snapshot page record", {R::PageRecordKey(9), text(R::PageRecordValue(snapshot))}},
      {"dirty record", {R::DirtyRecordKey(9), text(R::DirtyRecordValue(77))}},
      {"dirty by object", {R::ObjectDirtyKey(live.objectId, 77, 9), ""}},
      {"dirty by time", {R::TimeDirtyKey(77, 9), ""}},
      {"index marker", {R::MapperStatKey(0), ""}},
      {"saved total", {R::MapperStatKey(2), R::RawUInt64(4096)}},
      {"cache id", {R::CacheIdKey(), text(cacheId)}},
      {"free page", {R::FreePageKey(12), ""}},
      {"allocator version", {R::AllocatorVersionKey(), text(R::AllocatorVersionValue(4))}},
      {"allocator version 1", {R::AllocatorVersionKey(), ""}},
      {"page sequence", {R::PageSequenceKey(9), R::RawUInt64(3)}},
      {"sequence page", {R::SequencePageKey(3), R::RawUInt64(9)}},
      {"eviction total", {R::EvictionStatKey(1), R::RawUInt64(2)}},
      {"invalidation by file", {R::InvalidationFileKey(live.objectId), text(R::InvalidationFileValue(5))}},
      {"invalidation by id", {R::InvalidationIdKey(5), text(R::InvalidationIdValue(live.objectId))}},
      {"truncation", {R::TruncationKey(live.objectId), text(R::TruncationValue(truncation))}},
      {"truncation's block", {R::TruncationBlockKey(live.objectId), R::TruncationBlockValue(truncation)}},
  };
}

TEST(CacheRecords, TheOpenKeepsEveryRecordAsWrittenAndRefusesTheirDamage) {
  for (const auto& [name, record] : WrittenRecords()) {
    SCOPED_TRACE(name);
    const Tuple& key = record.first;
    const std::string& value = record.second;
    const MemRange valueRange(value.data(), value.size());
    // Records whose facts are all in the key, such as the dirty orders and free pages, have an
    // empty value and must still pass.
    EXPECT_TRUE(R::IsIntactRecord(key.GetRange(), valueRange));
    const std::string keyBytes(key.Data(), key.DataSize());
    // Cut short, key or value.
    EXPECT_FALSE(R::IsIntactRecord(MemRange(keyBytes.data(), keyBytes.size() - 1), valueRange));
    // An empty value has no shorter form, and size() - 1 would wrap around to the largest size_t.
    if (!value.empty()) {
      EXPECT_FALSE(R::IsIntactRecord(key.GetRange(), MemRange(value.data(), value.size() - 1)));
    }
    // The family's text changed: no family of the index.
    std::string renamed = keyBytes;
    // Counts on the first NUL in the key being the one that ends the family text, so the byte
    // before it is the text's last letter: "H" becomes "z" and "ME" becomes "Mz".
    renamed[renamed.find('\0') - 1] = 'z';
    EXPECT_FALSE(R::IsIntactRecord(MemRange(renamed.data(), renamed.size()), valueRange));
  }
  // An element of another kind where the family has a number.
  Tuple textForBlock;
  // DecodeObjectRecordBlock would read this text as block 0; the check has to refuse it instead.
  // The value paired with it is intact, so the key alone decides.
  textForBlock.Append("A");
  textForBlock.Append(FileId(42, 7));
  textForBlock.Append("three");
  const Tuple value = R::ObjectRecordValue(APage(PageDescriptor::kLiveSnapshot));
  EXPECT_FALSE(R::IsIntactRecord(textForBlock.GetRange(), value.GetRange()));
  // The value has the 8 bytes of a saved total, so it is the number 4 in the key that is refused;
  // the intact records use 0 and 2.
  EXPECT_FALSE(R::IsIntactRecord(R::MapperStatKey(4).GetRange(), MemRange("12345678", 8)));
  // A dirty order key carries everything itself, so even one byte of value is damage.
  EXPECT_FALSE(R::IsIntactRecord(R::TimeDirtyKey(77, 9).GetRange(), MemRange("x", 1)));
  EXPECT_FALSE(R::IsIntactRecord(MemRange(), MemRange()));
}
