/*
 * Builds the keys, values and key ranges of the page index's records and reads them back. A key is
 * a tuple that opens with a family text, and the builders, range makers and decoders of a family
 * depend on the same order of elements after it. Decoders first pass the bytes through Record,
 * which throws on a malformed or short tuple; some then check element types, while others read an
 * element of another type as zero. IsIntactRecord is the stricter test of a whole key and value,
 * and answers false instead of throwing. A dirty page has three records that must name the same
 * time, so they are put and deleted together.
 */
#include "BlockStore/CacheStore/CacheRecords.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <typeinfo>

#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/TupleElement.h"
#include "Common/Tuple/TupleValidation.h"
#include "Common/Utils/TextUtils.h"

namespace BlockStore::CacheRecords {

namespace {

// Placeholders for the ends of a range: kMin and kMax at an element's place let the range take in
// whatever value stored keys have there.
const TupleElement kMin = TupleElement::Min();
const TupleElement kMax = TupleElement::Max();

// Both ends belong to the range, which is why the makers below that take an exclusive end build
// their last key from end - 1.
KeyRange RangeOf(const Tuple& begin, const Tuple& end) { return KeyRange(begin.GetRange(), end.GetRange()); }

// Never returns, so code after a failed check needs no branch of its own; the record's bytes go
// into the exception as hex.
[[noreturn]] void Damaged(MemRange bytes) {
  ORVIK_THROW(KeyValueParseException("Damaged page index record"),
              ToHexUpper(std::string_view(bytes.Data(), bytes.Size())));
}

// Where the first N elements of a record start, found by the pass that
// checks the record; each is decoded only when read, and those past the
// record's end read as Invalid, whose typed reads answer zero.
template <size_t N>
class Elements {
 public:
  TupleElement operator[](size_t index) const {
    return index < count_ ? TupleElement::Decode(TupleElementProto::At(at_[index])) : TupleElement();
  }
  // The typed read of a number, as operator[]'s GetUInt8, GetUInt32 or
  // GetUInt64 answers it (zero for an element of another type), read where
  // it lies: a cached read decodes several numbers of every record.
  template <typename Number>
  Number Read(size_t index) const {
    // The width alone picks the element type below, so another type of the same size, such as a
    // signed number or a float, must not compile.
    static_assert(std::is_same_v<Number, uint8_t> || std::is_same_v<Number, uint32_t> ||
                  std::is_same_v<Number, uint64_t>);
    constexpr auto kType = sizeof(Number) == 1   ? TupleElementType::UInt8
                           : sizeof(Number) == 4 ? TupleElementType::UInt32
                                                 : TupleElementType::UInt64;
    Number number = 0;
    // The first byte of an element is its type and the number's bytes follow directly, so a UInt32
    // is read from at_[index] + 1 to + 4. The copy is needed because an element may start at an
    // address not aligned for the number.
    if (index < count_ && static_cast<uint8_t>(*at_[index]) == static_cast<uint8_t>(kType)) {
      std::memcpy(&number, at_[index] + 1, sizeof(Number));
    }
    return number;
  }
  // How many of the N the record holds.
  size_t Count() const { return count_; }

 private:
  // Record alone fills the positions and the count, so an Elements with a count above zero has
  // passed the check.
  template <size_t M>
  friend Elements<M> Record(MemRange bytes, size_t minimum);

  // These point into the record's own bytes, which must stay in place and unchanged as long as the
  // elements are read.
  std::array<const char*, N> at_{};
  size_t count_ = 0;
};

// Records come from the index's files, which may be damaged: a record is
// read only once it is a well-formed tuple of at least `minimum` elements.
// The pass that checks it finds where its elements start: ConstTuple's Size
// and each Get would walk from the first element again, and every read of a
// cached block decodes several records.
template <size_t N>
Elements<N> Record(MemRange bytes, size_t minimum) {
  static_assert(N > 0);
  Elements<N> elements;
  uint64_t counted = 0;
  // The count covers the whole tuple, not just the first N elements, so a caller can demand more
  // elements than it locates, as DecodeObjectDirtyObject does with 2 and 4.
  if (!IsValidLocatingElements(bytes, elements.at_.data(), N, &counted) || counted < minimum) {
    Damaged(bytes);
  }
  // A longer tuple is accepted, but positions were kept for N elements: a record of 6 read with N
  // = 4 gets count 4, which keeps every index inside at_.
  elements.count_ = std::min<size_t>(counted, N);
  return elements;
}

// The family prefix is stored as a C string element, its terminating NUL
// counted in its length ("A" is the two bytes 'A', 0): the stored format of
// every page index, which keys without the NUL would not find.
constexpr const char* kA = "A";
// Object records lie in two families: A for the live object, SN for a snapshot, whose key wraps a
// whole A key.
constexpr const char* kSN = "SN";
constexpr const char* kH = "H";
// A page's dirty state lies in three families: D finds it by page number, O orders it by object
// and time, T by time alone.
constexpr const char* kD = "D";
constexpr const char* kO = "O";
constexpr const char* kT = "T";
constexpr const char* kM = "M";
constexpr const char* kMM = "MM";
constexpr const char* kF = "F";
constexpr const char* kMA = "MA";
constexpr const char* kS = "S";
constexpr const char* kP = "P";
constexpr const char* kME = "ME";
constexpr const char* kI = "I";
constexpr const char* kR = "R";
// Last element of an R key: a truncation is two records of one file, the block numbers under 0 and
// the block's bytes under 1.
constexpr uint8_t kTruncationBlocks = 0;
constexpr uint8_t kTruncationBytes = 1;

// The number after the family text of a ("F" | "S" | "P", u64) key.
uint64_t NumberOfKey(MemRange key) {
  const auto tuple = Record<2>(key, 2);
  // A typed read of another type would answer zero, which could pass for a real number, so the
  // type is checked first.
  if (tuple[1].GetType() != TupleElementType::UInt64) {
    Damaged(key);
  }
  return tuple[1].GetUInt64();
}

// Whether an element is the family text `prefix`, its NUL included.
bool IsFamily(const TupleElement& element, const char* prefix) {
  if (element.GetType() != TupleElementType::String) {
    return false;
  }
  const MemRange text = element.GetMemRange();
  // Comparing the whole length with the NUL keeps families apart that begin alike: M takes two
  // bytes and MM three, so neither matches the other.
  const size_t length = std::char_traits<char>::length(prefix) + 1;
  return text.Size() == length && std::memcmp(text.Data(), prefix, length) == 0;
}

bool HasPrefix(const ConstTuple& key, const char* prefix) { return IsFamily(key.Get(0), prefix); }

constexpr uint8_t kInvalidationByFile = 1;
constexpr uint8_t kInvalidationById = 2;

// Element `index` of an invalidation record, which must be of `type`; a key
// must also open with ("I", kind).
TupleElement InvalidationElement(MemRange bytes, uint64_t index, TupleElementType type, int kind) {
  // Asking for index + 1 elements makes sure the wanted one exists: index 2 of a key needs three.
  // Kind 0 is for values, which have no family text to compare.
  const auto tuple = Record<3>(bytes, index + 1);
  if (kind != 0 &&
      (!IsFamily(tuple[0], kI) || tuple[1].GetType() != TupleElementType::UInt8 || tuple[1].GetUInt8() != kind)) {
    Damaged(bytes);
  }
  const TupleElement element = tuple[index];
  if (element.GetType() != type) {
    Damaged(bytes);
  }
  return element;
}

Tuple LiveKey(const FileId& objectId, const TupleElement& block) { return BuildTuple({kA, objectId, block}); }

void ObjectKeyInto(Tuple& key, const FileId& objectId, uint32_t snapshotId, const TupleElement& block) {
  // A live key is (A, object, block); any other snapshot gives (SN, snapshot, (A, object, block)).
  // Live records of all objects thus lie in one run, while snapshot records are grouped by
  // snapshot first.
  if (snapshotId == PageDescriptor::kLiveSnapshot) {
    BuildTupleInto(key, {kA, objectId, block});
    return;
  }
  const Tuple live = LiveKey(objectId, block);
  BuildTupleInto(key, {kSN, snapshotId, ConstTuple(live.GetRange())});
}

Tuple ObjectKey(const FileId& objectId, uint32_t snapshotId, const TupleElement& block) {
  Tuple key;
  ObjectKeyInto(key, objectId, snapshotId, block);
  return key;
}

}  // namespace

Tuple ObjectRecordKey(const FileId& objectId, uint32_t snapshotId, uint32_t blockId) {
  return ObjectKey(objectId, snapshotId, TupleElement(blockId));
}

void ObjectRecordKeyInto(Tuple& key, const FileId& objectId, uint32_t snapshotId, uint32_t blockId) {
  ObjectKeyInto(key, objectId, snapshotId, TupleElement(blockId));
}

// Stored bytes, version and pin state stand both here and in the page record, so a change to one
// of them has to reach both records or they no longer agree.
Tuple ObjectRecordValue(const PageDescriptor& page) {
  return BuildTuple({page.pageId, page.storedBytes, page.version, static_cast<uint8_t>(page.pinned ? 1 : 0)});
}

void DecodeObjectRecordValue(MemRange value, PageDescriptor* page) {
  // The pin flag may be absent: a record of three elements reads element 3 as 0 and the page comes
  // out unpinned.
  const auto tuple = Record<4>(value, 3);
  page->pageId = tuple.Read<uint64_t>(0);
  page->storedBytes = tuple.Read<uint32_t>(1);
  page->version = tuple[2].GetVersion();
  page->pinned = tuple.Read<uint8_t>(3) == 1;
}

uint32_t DecodeObjectRecordBlock(MemRange key) {
  const auto tuple = Record<3>(key, 3);
  // The block is the third element of an A key, but in an SN key the third element is the wrapped
  // A key: (SN, 7, (A, object, 12)) is opened once more to reach 12.
  if (IsFamily(tuple[0], kSN)) {
    return Record<3>(ConstTuple(tuple[2]).GetRange(), 3).Read<uint32_t>(2);
  }
  return tuple.Read<uint32_t>(2);
}

// For A keys, including the one wrapped in an SN key; the second element of the SN key itself is
// the snapshot number, not an object.
FileId DecodeLiveObjectRecordObject(MemRange key) { return FileId(Record<2>(key, 2)[1].GetVersion()); }

ExtendedObjectId DecodeObjectRecordObject(MemRange key) {
  const auto tuple = Record<3>(key, 3);
  if (IsFamily(tuple[0], kSN)) {
    return ExtendedObjectId(DecodeLiveObjectRecordObject(ConstTuple(tuple[2]).GetRange()), tuple[1].GetUInt32());
  }
  // A live key carries no snapshot number, so the object is built without one.
  return ExtendedObjectId(FileId(tuple[1].GetVersion()));
}

// Two elements are located but four demanded, so a key that lost its time or page number counts as
// damaged.
FileId DecodeObjectDirtyObject(MemRange key) { return FileId(Record<2>(key, 4)[1].GetVersion()); }

Tuple PageRecordKey(uint64_t pageId) { return BuildTuple({kH, pageId}); }

void PageRecordKeyInto(Tuple& key, uint64_t pageId) { BuildTupleInto(key, {kH, pageId}); }

Tuple PageRecordValue(const PageDescriptor& page) {
  // The order is the stored format. Snapshot and pin state come last because DecodePageRecord also
  // accepts records that end before them.
  return BuildTuple({static_cast<const Version&>(page.objectId), page.blockId, page.storedBytes,
                     MemRange(page.checksum.data(), page.checksum.size()), page.version, page.snapshotId,
                     static_cast<uint8_t>(page.pinned ? 1 : 0)});
}

PageDescriptor DecodePageRecord(uint64_t pageId, MemRange value) {
  // Five elements are required; the snapshot and the pin flag may be missing, and then read as 0.
  const auto tuple = Record<7>(value, 5);
  PageDescriptor page;
  page.pageId = pageId;
  page.objectId = FileId(tuple[0].GetVersion());
  page.blockId = tuple.Read<uint32_t>(1);
  page.storedBytes = tuple.Read<uint32_t>(2);
  const MemRange checksum = tuple[3].GetMemRange();
  // An element without bytes may give a null pointer, which std::string's assign does not accept
  // even with length 0.
  page.checksum.assign(checksum.Data() == nullptr ? "" : checksum.Data(), checksum.Size());
  page.version = tuple[4].GetVersion();
  // A record without the snapshot (or with 0) is of the live object.
  page.snapshotId = tuple.Read<uint32_t>(5);
  if (page.snapshotId == 0) {
    page.snapshotId = PageDescriptor::kLiveSnapshot;
  }
  page.pinned = tuple.Read<uint8_t>(6) == 1;
  return page;
}

uint64_t DecodePageRecordPageId(MemRange key) { return Record<2>(key, 2).Read<uint64_t>(1); }

Tuple DirtyRecordKey(uint64_t pageId) { return BuildTuple({kD, pageId}); }

// The second element is an empty byte range that the decoder ignores; the time is all that is read
// back.
Tuple DirtyRecordValue(uint64_t modTime) { return BuildTuple({modTime, MemRange()}); }

uint64_t DecodeDirtyRecordTime(MemRange value) { return Record<1>(value, 1)[0].GetUInt64(); }

// Time stands before page number, so an object's dirty pages sort by time and then by number, as
// the ranges over them need. The key says everything, so the value stays empty.
Tuple ObjectDirtyKey(const FileId& objectId, uint64_t modTime, uint64_t pageId) {
  return BuildTuple({kO, objectId, modTime, pageId});
}

Tuple TimeDirtyKey(uint64_t modTime, uint64_t pageId) { return BuildTuple({kT, modTime, pageId}); }

void DecodeDirtyOrderKey(MemRange key, uint64_t* modTime, uint64_t* pageId) {
  const auto tuple = Record<4>(key, 3);
  // An O key has the object between family and time, a T key does not: (O, object, 50, 9) is read
  // from index 2 and (T, 50, 9) from index 1, both giving time 50 and page 9.
  const size_t first = IsFamily(tuple[0], kO) ? 2 : 1;
  // The minimum of 3 above is enough for a T key; an O key needs a fourth element, which is known
  // only after the family has been read.
  if (tuple.Count() < first + 2) {
    Damaged(key);
  }
  *modTime = tuple[first].GetUInt64();
  *pageId = tuple[first + 1].GetUInt64();
}

// IsIntact accepts index 0 with an empty value and 1 to 3 with eight raw bytes; a record under a
// higher index would count as damaged.
Tuple MapperStatKey(uint8_t index) { return BuildTuple({kMM, index}); }

Tuple CacheIdKey() { return BuildTuple({kM, static_cast<uint8_t>(0)}); }

KeyRange FamilyRange(const char* family) { return RangeOf(BuildTuple({family, kMin}), BuildTuple({family, kMax})); }

// Blocks [first, end): 10 and 20 give the keys of blocks 10 to 19. An end of 0 wraps to the
// highest block number, so an empty interval has to be handled before the call.
KeyRange ObjectRecordRange(const FileId& objectId, uint32_t snapshotId, uint32_t first, uint32_t end) {
  return RangeOf(ObjectKey(objectId, snapshotId, TupleElement(first)),
                 ObjectKey(objectId, snapshotId, TupleElement(static_cast<uint32_t>(end - 1))));
}

// Page numbers [first, end); as with blocks, an end of 0 wraps and the range then runs to the
// highest page number.
KeyRange DirtyPageRange(uint64_t first, uint64_t end) {
  return RangeOf(DirtyRecordKey(first), DirtyRecordKey(end - 1));
}

// The start page limits the start time alone. Start time 100, start page 5 and end time 103 give
// pages from 5 up at time 100, then every page of times 101 and 102.
KeyRange ObjectDirtyRange(const FileId& objectId, uint64_t startTime, uint64_t startPageId, uint64_t endTime) {
  return RangeOf(ObjectDirtyKey(objectId, startTime, startPageId), BuildTuple({kO, objectId, endTime - 1, kMax}));
}

KeyRange ObjectDirtyRange(const FileId& objectId) {
  return RangeOf(BuildTuple({kO, objectId, kMin, kMin}), BuildTuple({kO, objectId, kMax, kMax}));
}

// kMax in the page's place takes in every page of endTime - 1, whatever its number.
KeyRange TimeDirtyRange(uint64_t startTime, uint64_t startPageId, uint64_t endTime) {
  return RangeOf(TimeDirtyKey(startTime, startPageId), BuildTuple({kT, endTime - 1, kMax}));
}

// Runs on past the object to the last live record of all objects, so a walk over one object must
// stop when the decoded object changes. The record of blockId itself is included.
KeyRange LiveObjectRecordsFrom(const FileId& objectId, uint32_t blockId) {
  return RangeOf(LiveKey(objectId, TupleElement(blockId)), BuildTuple({kA, kMax, kMax}));
}

// Putting a page that is dirty under another time overwrites its D record, but the old O and T
// records stay because the time is part of their keys. DeleteDirtyOrderRecords with the old time
// removes those.
void PutDirtyRecords(KeyStore& store, const PageDescriptor& page) {
  store.Put(DirtyRecordKey(page.pageId).GetRange(), DirtyRecordValue(page.modTime).GetRange());
  store.Put(ObjectDirtyKey(page.objectId, page.modTime, page.pageId).GetRange(), MemRange());
  store.Put(TimeDirtyKey(page.modTime, page.pageId).GetRange(), MemRange());
}

// modTime must be the time the records were stored under, since it is part of the order keys; the
// time in the page descriptor is not used.
void DeleteDirtyRecords(KeyStore& store, const PageDescriptor& page, uint64_t modTime) {
  store.Delete(DirtyRecordKey(page.pageId).GetRange());
  DeleteDirtyOrderRecords(store, page, modTime);
}

// Leaves the D record in place, which suits a change of time: the next PutDirtyRecords overwrites
// it.
void DeleteDirtyOrderRecords(KeyStore& store, const PageDescriptor& page, uint64_t modTime) {
  store.Delete(ObjectDirtyKey(page.objectId, modTime, page.pageId).GetRange());
  store.Delete(TimeDirtyKey(modTime, page.pageId).GetRange());
}

uint64_t ReadRawUInt64(MemRange value) {
  // A longer value passes and its first eight bytes are read, which DecodeTruncation uses for the
  // length ahead of the block's bytes.
  if (value.Size() < sizeof(uint64_t)) {
    ORVIK_THROW(std::bad_cast());
  }
  uint64_t number = 0;
  std::memcpy(&number, value.Data(), sizeof(number));
  return number;
}

// Counterpart of ReadRawUInt64: plain bytes in the machine's own order, with no tuple type byte.
std::string RawUInt64(uint64_t number) {
  std::string bytes(sizeof(number), '\0');
  std::memcpy(bytes.data(), &number, sizeof(number));
  return bytes;
}

Tuple FreePageKey(uint64_t pageId) { return BuildTuple({kF, pageId}); }

uint64_t DecodeFreePageId(MemRange key) { return NumberOfKey(key); }

// The lower bound holds a UInt32 zero although FreePageKey stores UInt64 numbers; it serves as a
// bound and is not the key of page 0.
KeyRange FreePageRange() { return RangeOf(BuildTuple({kF, static_cast<uint32_t>(0)}), BuildTuple({kF, kMax})); }

// The page number given is itself part of the range.
KeyRange FreePageRangeTo(uint64_t last) {
  return RangeOf(BuildTuple({kF, static_cast<uint32_t>(0)}), FreePageKey(last));
}

Tuple AllocatorVersionKey() { return BuildTuple({kMA, static_cast<uint8_t>(0)}); }

Tuple AllocatorVersionValue(uint32_t version) { return BuildTuple({version}); }

uint32_t DecodeAllocatorVersion(MemRange value) {
  // An empty value means version 1. It must be caught before Record, which would refuse it for
  // having no element.
  if (value.IsEmpty()) {
    return 1;
  }
  const auto tuple = Record<1>(value, 1);
  if (tuple[0].GetType() != TupleElementType::UInt32) {
    Damaged(value);
  }
  return tuple[0].GetUInt32();
}

// Keyed by page number, where SequencePageKey is keyed by sequence; IsIntact wants eight raw bytes
// as the value of either.
Tuple PageSequenceKey(uint64_t pageId) { return BuildTuple({kS, pageId}); }

uint64_t DecodePageSequencePageId(MemRange key) { return NumberOfKey(key); }

KeyRange PageSequenceRange() { return RangeOf(BuildTuple({kS, static_cast<uint32_t>(0)}), BuildTuple({kS, kMax})); }

Tuple SequencePageKey(uint64_t sequence) { return BuildTuple({kP, sequence}); }

uint64_t DecodeSequencePageSequence(MemRange key) { return NumberOfKey(key); }

// Starts at 1, so a record under sequence 0 would not be visited.
KeyRange SequencePageRange() { return RangeOf(SequencePageKey(1), BuildTuple({kP, kMax})); }

Tuple EvictionStatKey(uint8_t index) { return BuildTuple({kME, index}); }

// An invalidation is stored in both directions, file to id here and id to file under the other
// kind. The kind stands ahead of the file or id, so each direction can be walked by itself.
Tuple InvalidationFileKey(const FileId& fileId) { return BuildTuple({kI, kInvalidationByFile, fileId}); }

Tuple InvalidationFileValue(uint64_t id) { return BuildTuple({id}); }

Tuple InvalidationIdKey(uint64_t id) { return BuildTuple({kI, kInvalidationById, id}); }

Tuple InvalidationIdValue(const FileId& fileId) { return BuildTuple({fileId}); }

FileId DecodeInvalidationFileKey(MemRange key) {
  return FileId(InvalidationElement(key, 2, TupleElementType::Version, kInvalidationByFile).GetVersion());
}

uint64_t DecodeInvalidationFileValue(MemRange value) {
  return InvalidationElement(value, 0, TupleElementType::UInt64, 0).GetUInt64();
}

uint64_t DecodeInvalidationIdKey(MemRange key) {
  return InvalidationElement(key, 2, TupleElementType::UInt64, kInvalidationById).GetUInt64();
}

FileId DecodeInvalidationIdValue(MemRange value) {
  return FileId(InvalidationElement(value, 0, TupleElementType::Version, 0).GetVersion());
}

KeyRange InvalidationFileRange() {
  return RangeOf(BuildTuple({kI, kInvalidationByFile, kMin}), BuildTuple({kI, kInvalidationByFile, kMax}));
}

KeyRange InvalidationIdRange() {
  return RangeOf(BuildTuple({kI, kInvalidationById, kMin}), BuildTuple({kI, kInvalidationById, kMax}));
}

// Includes id itself, so a walk that resumes after a handled id has to pass the next one.
KeyRange InvalidationIdsFrom(uint64_t id) {
  return RangeOf(InvalidationIdKey(id), BuildTuple({kI, kInvalidationById, kMax}));
}

Tuple TruncationKey(const FileId& fileId) { return BuildTuple({kR, fileId, kTruncationBlocks}); }

// Differs from TruncationKey in the last element alone, so both records of a file lie side by side
// in TruncationRange.
Tuple TruncationBlockKey(const FileId& fileId) { return BuildTuple({kR, fileId, kTruncationBytes}); }

Tuple TruncationValue(const TruncationRecord& record) {
  return BuildTuple({record.firstRemovedBlock, record.blockIndex});
}

std::string TruncationBlockValue(const TruncationRecord& record) {
  // The length goes ahead of the bytes so that a cut value can be noticed: 4096 bytes of block
  // make a value of 4104.
  return RawUInt64(record.blockBytes.size()) + record.blockBytes;
}

std::optional<FileId> DecodeTruncationKey(MemRange key) {
  const auto tuple = Record<3>(key, 3);
  if (!IsFamily(tuple[0], kR) || tuple[1].GetType() != TupleElementType::Version ||
      tuple[2].GetType() != TupleElementType::UInt8) {
    Damaged(key);
  }
  // The record with the block's bytes answers no file, so a walk over both records of a truncation
  // meets each file once.
  if (tuple[2].GetUInt8() != kTruncationBlocks) {
    return std::nullopt;
  }
  return FileId(tuple[1].GetVersion());
}

TruncationRecord DecodeTruncation(const FileId& fileId, MemRange value, MemRange blockBytes) {
  const auto tuple = Record<2>(value, 2);
  if (tuple[0].GetType() != TupleElementType::UInt32 || tuple[1].GetType() != TupleElementType::UInt32) {
    Damaged(value);
  }
  TruncationRecord record;
  record.fileId = fileId;
  record.firstRemovedBlock = tuple.Read<uint32_t>(0);
  record.blockIndex = tuple.Read<uint32_t>(1);
  // The size test has to come first: it keeps ReadRawUInt64 from throwing std::bad_cast and the
  // subtraction from wrapping below zero.
  if (blockBytes.Size() < sizeof(uint64_t) || ReadRawUInt64(blockBytes) != blockBytes.Size() - sizeof(uint64_t)) {
    Damaged(blockBytes);
  }
  record.blockBytes.assign(blockBytes.Data() + sizeof(uint64_t), blockBytes.Size() - sizeof(uint64_t));
  return record;
}

KeyRange TruncationRange() { return FamilyRange(kR); }

namespace {

using Kind = TupleElementType;

// The tuple holds at least the kinds given, in order (a longer tuple is a
// later format's and passes).
bool HasKinds(const ConstTuple& tuple, std::initializer_list<Kind> kinds) {
  if (tuple.Size() < kinds.size()) {
    return false;
  }
  uint64_t index = 0;
  for (const Kind kind : kinds) {
    if (tuple.Get(index++).GetType() != kind) {
      return false;
    }
  }
  return true;
}

bool IsTuple(MemRange bytes, std::initializer_list<Kind> kinds) {
  // Validity is tested before any element is looked at, because HasKinds walks the bytes as a
  // tuple.
  const ConstTuple tuple(bytes);
  return tuple.IsValid() && HasKinds(tuple, kinds);
}

bool IsObjectValue(MemRange value) {
  const ConstTuple tuple(value);
  // The pin flag may be absent, but one of another type is damage: DecodeObjectRecordValue would
  // quietly read it as unpinned.
  return tuple.IsValid() && HasKinds(tuple, {Kind::UInt64, Kind::UInt32, Kind::Version}) &&
         (tuple.Size() < 4 || tuple.Get(3).GetType() == Kind::UInt8);
}

bool IsPageValue(MemRange value) {
  const ConstTuple tuple(value);
  if (!tuple.IsValid() ||
      !HasKinds(tuple, {Kind::Version, Kind::UInt32, Kind::UInt32, Kind::MemRange, Kind::Version})) {
    return false;
  }
  // Snapshot and pin flag are optional from the end, matching DecodePageRecord; where present they
  // must have the type it reads.
  return (tuple.Size() < 6 || tuple.Get(5).GetType() == Kind::UInt32) &&
         (tuple.Size() < 7 || tuple.Get(6).GetType() == Kind::UInt8);
}

// Exactly eight bytes, stricter than ReadRawUInt64, which lets longer values through.
bool IsRaw(MemRange value) { return value.Size() == sizeof(uint64_t); }

// The length of the block's bytes ahead of them, and at least an aux area.
bool IsBlockBytes(MemRange value) {
  return value.Size() >= sizeof(uint64_t) + BlockBuffer::kAuxBufferSize &&
         ReadRawUInt64(value) == value.Size() - sizeof(uint64_t);
}

bool IsIntact(const ConstTuple& key, MemRange value) {
  if (key.Size() == 0 || key.Get(0).GetType() != Kind::String) {
    return false;
  }
  if (HasPrefix(key, kA)) {
    return HasKinds(key, {Kind::String, Kind::Version, Kind::UInt32}) && IsObjectValue(value);
  }
  if (HasPrefix(key, kSN)) {
    // The wrapped key is checked as a tuple of its own and must be an A key, since the object and
    // block are decoded from it.
    return HasKinds(key, {Kind::String, Kind::UInt32, Kind::Tuple}) &&
           IsTuple(ConstTuple(key.Get(2)).GetRange(), {Kind::String, Kind::Version, Kind::UInt32}) &&
           HasPrefix(ConstTuple(ConstTuple(key.Get(2)).GetRange()), kA) && IsObjectValue(value);
  }
  if (HasPrefix(key, kH)) {
    return HasKinds(key, {Kind::String, Kind::UInt64}) && IsPageValue(value);
  }
  if (HasPrefix(key, kD)) {
    return HasKinds(key, {Kind::String, Kind::UInt64}) && IsTuple(value, {Kind::UInt64});
  }
  if (HasPrefix(key, kO)) {
    // Order records say everything in their key, so a value of any length is damage.
    return HasKinds(key, {Kind::String, Kind::Version, Kind::UInt64, Kind::UInt64}) && value.Size() == 0;
  }
  if (HasPrefix(key, kT)) {
    return HasKinds(key, {Kind::String, Kind::UInt64, Kind::UInt64}) && value.Size() == 0;
  }
  if (HasPrefix(key, kF)) {
    return HasKinds(key, {Kind::String, Kind::UInt64}) && value.Size() == 0;
  }
  if (HasPrefix(key, kS) || HasPrefix(key, kP)) {
    return HasKinds(key, {Kind::String, Kind::UInt64}) && IsRaw(value);
  }
  if (HasPrefix(key, kR)) {
    if (!HasKinds(key, {Kind::String, Kind::Version, Kind::UInt8})) {
      return false;
    }
    const uint8_t part = key.Get(2).GetUInt8();
    // A part other than 0 or 1 is damage, whatever its value holds.
    return part == kTruncationBlocks ? IsTuple(value, {Kind::UInt32, Kind::UInt32})
                                     : part == kTruncationBytes && IsBlockBytes(value);
  }
  // The families left all have a UInt8 as second element, so one test here serves the branches
  // below.
  if (!HasKinds(key, {Kind::String, Kind::UInt8})) {
    return false;
  }
  const uint8_t index = key.Get(1).GetUInt8();
  if (HasPrefix(key, kMM)) {
    return index == 0 ? value.Size() == 0 : index <= 3 && IsRaw(value);
  }
  if (HasPrefix(key, kME)) {
    return index <= 2 && IsRaw(value);
  }
  if (HasPrefix(key, kMA)) {
    return index == 0 && (value.Size() == 0 || IsTuple(value, {Kind::UInt32}));
  }
  if (HasPrefix(key, kM)) {
    // The cache id.
    return index == 0 && IsTuple(value, {Kind::String});
  }
  if (HasPrefix(key, kI)) {
    if (index == kInvalidationByFile) {
      return HasKinds(key, {Kind::String, Kind::UInt8, Kind::Version}) && IsTuple(value, {Kind::UInt64});
    }
    return index == kInvalidationById && HasKinds(key, {Kind::String, Kind::UInt8, Kind::UInt64}) &&
           IsTuple(value, {Kind::Version});
  }
  // A family not listed above counts as damaged, and DropDamagedRecords deletes such records. A
  // new family therefore needs its branch here before its records are written.
  return false;
}

}  // namespace

bool IsIntactRecord(MemRange key, MemRange value) {
  try {
    const ConstTuple tuple(key);
    return tuple.IsValid() && IsIntact(tuple, value);
  } catch (...) {
    // Nothing above is meant to throw; a text that cannot be read is
    // damage all the same.
    return false;
  }
}

}  // namespace BlockStore::CacheRecords
