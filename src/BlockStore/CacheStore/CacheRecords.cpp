#include "BlockStore/CacheStore/CacheRecords.h"

#include <cstring>
#include <typeinfo>

#include "Common/ExceptionWrapper.h"
#include "Common/Tuple/ConstTuple.h"
#include "Common/Tuple/TupleElement.h"

namespace BlockStore::CacheRecords {

namespace {

const TupleElement kMin = TupleElement::Min();
const TupleElement kMax = TupleElement::Max();

Tuple Make(std::initializer_list<TupleElement> elements) {
  Tuple tuple;
  for (const TupleElement& element : elements) {
    tuple.Append(element);
  }
  return tuple;
}

KeyRange RangeOf(const Tuple& begin, const Tuple& end) { return KeyRange(begin.GetRange(), end.GetRange()); }

// Keys are built from text literals as std::string: a TupleElement of a C
// string would keep the terminating NUL.
const std::string kA = "A";
const std::string kSN = "SN";
const std::string kH = "H";
const std::string kD = "D";
const std::string kO = "O";
const std::string kT = "T";
const std::string kMM = "MM";

Tuple LiveKey(const FileId& objectId, const TupleElement& block) { return Make({kA, objectId, block}); }

Tuple ObjectKey(const FileId& objectId, uint32_t snapshotId, const TupleElement& block) {
  const Tuple live = LiveKey(objectId, block);
  if (snapshotId == PageDescriptor::kLiveSnapshot) {
    return live;
  }
  return Make({kSN, snapshotId, ConstTuple(live.GetRange())});
}

}  // namespace

Tuple ObjectRecordKey(const FileId& objectId, uint32_t snapshotId, uint32_t blockId) {
  return ObjectKey(objectId, snapshotId, TupleElement(blockId));
}

Tuple ObjectRecordValue(const PageDescriptor& page) {
  return Make({page.pageId, page.storedBytes, page.version, static_cast<uint8_t>(page.pinned ? 1 : 0)});
}

void DecodeObjectRecordValue(MemRange value, PageDescriptor* page) {
  const ConstTuple tuple(value);
  page->pageId = tuple.Get(0).GetUInt64();
  page->storedBytes = tuple.Get(1).GetUInt32();
  page->version = tuple.Get(2).GetVersion();
  page->pinned = tuple.Size() > 3 && tuple.Get(3).GetUInt8() == 1;
}

uint32_t DecodeObjectRecordBlock(MemRange key) {
  const ConstTuple tuple(key);
  if (tuple.Get(0).TextAsString() == kSN) {
    return ConstTuple(tuple.Get(2)).Get(2).GetUInt32();
  }
  return tuple.Get(2).GetUInt32();
}

FileId DecodeLiveObjectRecordObject(MemRange key) { return FileId(ConstTuple(key).Get(1).GetVersion()); }

Tuple PageRecordKey(uint64_t pageId) { return Make({kH, pageId}); }

Tuple PageRecordValue(const PageDescriptor& page) {
  return Make({static_cast<const Version&>(page.objectId), page.blockId, page.storedBytes,
               MemRange(page.checksum.data(), page.checksum.size()), page.version, page.snapshotId,
               static_cast<uint8_t>(page.pinned ? 1 : 0)});
}

PageDescriptor DecodePageRecord(uint64_t pageId, MemRange value) {
  const ConstTuple tuple(value);
  PageDescriptor page;
  page.pageId = pageId;
  page.objectId = FileId(tuple.Get(0).GetVersion());
  page.blockId = tuple.Get(1).GetUInt32();
  page.storedBytes = tuple.Get(2).GetUInt32();
  const MemRange checksum = tuple.Get(3).GetMemRange();
  page.checksum.assign(checksum.Data() == nullptr ? "" : checksum.Data(), checksum.Size());
  page.version = tuple.Get(4).GetVersion();
  const uint64_t size = tuple.Size();
  page.snapshotId = size > 5 ? tuple.Get(5).GetUInt32() : PageDescriptor::kLiveSnapshot;
  if (page.snapshotId == 0) {
    page.snapshotId = PageDescriptor::kLiveSnapshot;
  }
  page.pinned = size > 6 && tuple.Get(6).GetUInt8() == 1;
  return page;
}

uint64_t DecodePageRecordPageId(MemRange key) { return ConstTuple(key).Get(1).GetUInt64(); }

Tuple DirtyRecordKey(uint64_t pageId) { return Make({kD, pageId}); }

Tuple DirtyRecordValue(uint64_t modTime) { return Make({modTime, MemRange()}); }

uint64_t DecodeDirtyRecordTime(MemRange value) { return ConstTuple(value).Get(0).GetUInt64(); }

Tuple ObjectDirtyKey(const FileId& objectId, uint64_t modTime, uint64_t pageId) {
  return Make({kO, objectId, modTime, pageId});
}

Tuple TimeDirtyKey(uint64_t modTime, uint64_t pageId) { return Make({kT, modTime, pageId}); }

void DecodeDirtyOrderKey(MemRange key, uint64_t* modTime, uint64_t* pageId) {
  const ConstTuple tuple(key);
  const uint64_t first = tuple.Get(0).TextAsString() == kO ? 2 : 1;
  *modTime = tuple.Get(first).GetUInt64();
  *pageId = tuple.Get(first + 1).GetUInt64();
}

Tuple MapperStatKey(uint8_t index) { return Make({kMM, index}); }

KeyRange FamilyRange(const std::string& family) { return RangeOf(Make({family, kMin}), Make({family, kMax})); }

KeyRange ObjectRecordRange(const FileId& objectId, uint32_t snapshotId, uint32_t first, uint32_t end) {
  return RangeOf(ObjectKey(objectId, snapshotId, TupleElement(first)),
                 ObjectKey(objectId, snapshotId, TupleElement(static_cast<uint32_t>(end - 1))));
}

KeyRange DirtyPageRange(uint64_t first, uint64_t end) {
  return RangeOf(DirtyRecordKey(first), DirtyRecordKey(end - 1));
}

KeyRange ObjectDirtyRange(const FileId& objectId, uint64_t startTime, uint64_t startPageId, uint64_t endTime) {
  return RangeOf(ObjectDirtyKey(objectId, startTime, startPageId), Make({kO, objectId, endTime - 1, kMax}));
}

KeyRange ObjectDirtyRange(const FileId& objectId) {
  return RangeOf(Make({kO, objectId, kMin, kMin}), Make({kO, objectId, kMax, kMax}));
}

KeyRange TimeDirtyRange(uint64_t startTime, uint64_t startPageId, uint64_t endTime) {
  return RangeOf(TimeDirtyKey(startTime, startPageId), Make({kT, endTime - 1, kMax}));
}

KeyRange LiveObjectRecordsFrom(const FileId& objectId, uint32_t blockId) {
  return RangeOf(LiveKey(objectId, TupleElement(blockId)), Make({kA, kMax, kMax}));
}

void PutDirtyRecords(KeyStore& store, const PageDescriptor& page) {
  store.Put(DirtyRecordKey(page.pageId).GetRange(), DirtyRecordValue(page.modTime).GetRange());
  store.Put(ObjectDirtyKey(page.objectId, page.modTime, page.pageId).GetRange(), MemRange());
  store.Put(TimeDirtyKey(page.modTime, page.pageId).GetRange(), MemRange());
}

void DeleteDirtyRecords(KeyStore& store, const PageDescriptor& page, uint64_t modTime) {
  store.Delete(DirtyRecordKey(page.pageId).GetRange());
  store.Delete(ObjectDirtyKey(page.objectId, modTime, page.pageId).GetRange());
  store.Delete(TimeDirtyKey(modTime, page.pageId).GetRange());
}

uint64_t ReadRawUInt64(MemRange value) {
  if (value.Size() < sizeof(uint64_t)) {
    ORVIK_THROW(std::bad_cast());
  }
  uint64_t number = 0;
  std::memcpy(&number, value.Data(), sizeof(number));
  return number;
}

}  // namespace BlockStore::CacheRecords
