// The record families of the data cache's page index. Keys and values are
// encoded tuples, each key opening with a text naming its family (a C string
// element: its terminating NUL is part of the stored text):
//   ("A", object id, block)            -> (page id u64, stored bytes u32, version, pinned u8)
//   ("SN", snapshot u32, ("A" key))     -> as "A"   (pages of an object snapshot)
//   ("H", page id u64)                  -> (object id, block u32, stored bytes u32, checksum blob,
//                                           version, snapshot u32, pinned u8)
//   ("D", page id u64)                  -> (mod time u64, empty blob)
//   ("O", object id, mod time u64, page id u64) -> ()
//   ("T", mod time u64, page id u64)    -> ()
//   ("M", u8 0)                         -> (text)  the cache id
//   ("MM", u8 0)                        -> ()      the index has been initialised
//   ("MM", u8 1..3)                     -> 8 raw bytes, host order: dirty bytes, cached bytes,
//                                           pinned pages, present only between a close and the next open
//   ("F", page id u64)                  -> ()      a free page of the allocator
//   ("MA", u8 0)                        -> (version u32); empty reads as version 1
//   ("S", page id u64)                  -> 8 raw bytes: LRU sequence, 0 for a locked page
//   ("P", sequence u64)                 -> 8 raw bytes: page id of an evictable page
//   ("ME", u8 0..2)                     -> 8 raw bytes: last sequence, locked count, evictable
//                                           count, present only between a close and the next open
//   ("I", u8 1, file id)                -> (id u64)     a file's pending invalidation
//   ("I", u8 2, id u64)                 -> (file id)    the same, in queue order
//   ("R", file id, u8 0)                -> (first removed block u32, block index u32)
//   ("R", file id, u8 1)                -> 8 raw bytes, host order: the length of what follows, then
//                                           the raw bytes of the block it writes (aux area and data)
//                                           a truncation under way; both are written and deleted together
// Object ids are version elements; a page record whose snapshot id is 0 or
// missing reads as the live object. A record that is no well-formed tuple of
// its family's elements (a damaged file) fails to decode with
// KeyValueParseException "Damaged page index record" and its bytes in hex.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "BlockStore/CacheStore/PageDescriptor.h"
#include "Common/Buffers/MemRange.h"
#include "Common/Tuple/Tuple.h"
#include "KeyStore/Common/KeyStore.h"

namespace BlockStore::CacheRecords {

Tuple ObjectRecordKey(const FileId& objectId, uint32_t snapshotId, uint32_t blockId);
/// The same key built into `key`, whose buffer is kept when it is large
/// enough: the look-ups of every cached read build their keys this way.
void ObjectRecordKeyInto(Tuple& key, const FileId& objectId, uint32_t snapshotId, uint32_t blockId);
Tuple ObjectRecordValue(const PageDescriptor& page);
/// Page id, stored bytes, version and pinned (false for a value of three
/// elements) into the descriptor.
void DecodeObjectRecordValue(MemRange value, PageDescriptor* page);
/// The block of an "A" or "SN" key.
uint32_t DecodeObjectRecordBlock(MemRange key);
/// The object id of an "A" key.
FileId DecodeLiveObjectRecordObject(MemRange key);
/// The object of an "A" or "SN" key.
ExtendedObjectId DecodeObjectRecordObject(MemRange key);
/// The object id of an "O" key.
FileId DecodeObjectDirtyObject(MemRange key);

Tuple PageRecordKey(uint64_t pageId);
void PageRecordKeyInto(Tuple& key, uint64_t pageId);
Tuple PageRecordValue(const PageDescriptor& page);
/// The whole descriptor of a page record (modTime 0).
PageDescriptor DecodePageRecord(uint64_t pageId, MemRange value);
uint64_t DecodePageRecordPageId(MemRange key);

Tuple DirtyRecordKey(uint64_t pageId);
Tuple DirtyRecordValue(uint64_t modTime);
uint64_t DecodeDirtyRecordTime(MemRange value);
Tuple ObjectDirtyKey(const FileId& objectId, uint64_t modTime, uint64_t pageId);
Tuple TimeDirtyKey(uint64_t modTime, uint64_t pageId);
/// (time, page id) of an "O" or a "T" key.
void DecodeDirtyOrderKey(MemRange key, uint64_t* modTime, uint64_t* pageId);

Tuple MapperStatKey(uint8_t index);
/// ("M", u8 0) -> (id text): the cache id.
Tuple CacheIdKey();

/// Every record of a family ("A", "SN", "H", "D", "O", "T").
KeyRange FamilyRange(const char* family);
/// The object records of blocks first to end - 1 (end - 1 in 32 bits).
KeyRange ObjectRecordRange(const FileId& objectId, uint32_t snapshotId, uint32_t first, uint32_t end);
/// The "D" records of page numbers first to end - 1.
KeyRange DirtyPageRange(uint64_t first, uint64_t end);
/// The "O" records of one object from (start time, start page) to every
/// record of end time - 1.
KeyRange ObjectDirtyRange(const FileId& objectId, uint64_t startTime, uint64_t startPageId, uint64_t endTime);
/// Every "O" record of one object.
KeyRange ObjectDirtyRange(const FileId& objectId);
/// The "T" records from (start time, start page) to every record of end time - 1.
KeyRange TimeDirtyRange(uint64_t startTime, uint64_t startPageId, uint64_t endTime);
/// The "A" records from (object, block) to the last one.
KeyRange LiveObjectRecordsFrom(const FileId& objectId, uint32_t blockId);

/// The dirty records of a page under its modTime: "D" with its value, "O"
/// and "T" with empty values.
void PutDirtyRecords(KeyStore& store, const PageDescriptor& page);
/// The three dirty keys of the page under `modTime`.
void DeleteDirtyRecords(KeyStore& store, const PageDescriptor& page, uint64_t modTime);
/// The "O" and "T" keys of the page under `modTime`, its "D" record kept.
void DeleteDirtyOrderRecords(KeyStore& store, const PageDescriptor& page, uint64_t modTime);

/// 8 raw bytes, host order; a shorter value throws std::bad_cast.
uint64_t ReadRawUInt64(MemRange value);
/// The stored form ReadRawUInt64 reads.
std::string RawUInt64(uint64_t number);

Tuple FreePageKey(uint64_t pageId);
uint64_t DecodeFreePageId(MemRange key);
/// Every free-page record.
KeyRange FreePageRange();
/// The free-page records of pages 0 to last, last included.
KeyRange FreePageRangeTo(uint64_t last);
Tuple AllocatorVersionKey();
Tuple AllocatorVersionValue(uint32_t version);
/// 1 for an empty value.
uint32_t DecodeAllocatorVersion(MemRange value);

Tuple PageSequenceKey(uint64_t pageId);
uint64_t DecodePageSequencePageId(MemRange key);
KeyRange PageSequenceRange();
Tuple SequencePageKey(uint64_t sequence);
uint64_t DecodeSequencePageSequence(MemRange key);
/// From sequence 1 up.
KeyRange SequencePageRange();
Tuple EvictionStatKey(uint8_t index);

/// Whether a record is one of the families above, its key and value of
/// their elements' kinds (the family's fixed elements included); what a
/// damaged file holds beyond that is not to be read. Never throws.
bool IsIntactRecord(MemRange key, MemRange value);

/// A pending invalidation is kept twice: by file, so that a newer one of the
/// same file replaces it, and by id (a modification time), so that the queue
/// is walked oldest first. The decoders refuse a record whose elements are
/// not of their kinds.
Tuple InvalidationFileKey(const FileId& fileId);
Tuple InvalidationFileValue(uint64_t id);
Tuple InvalidationIdKey(uint64_t id);
Tuple InvalidationIdValue(const FileId& fileId);
FileId DecodeInvalidationFileKey(MemRange key);
uint64_t DecodeInvalidationFileValue(MemRange value);
uint64_t DecodeInvalidationIdKey(MemRange key);
FileId DecodeInvalidationIdValue(MemRange value);
/// Every by-file record.
KeyRange InvalidationFileRange();
/// Every by-id record.
KeyRange InvalidationIdRange();
/// The by-id records from an id on.
KeyRange InvalidationIdsFrom(uint64_t id);

/// A truncation is recorded before it changes anything, with all it still
/// has to write, so that one cut off by a crash is carried out to its end at
/// the next open. The block's bytes are its raw buffer: the aux area and the
/// data, as a page stores them.
struct TruncationRecord {
  FileId fileId;
  /// Pages from this block on go, the metadata block's among them.
  uint32_t firstRemovedBlock = 0;
  /// The block written after them: the new last block, or the metadata
  /// block carrying the size change.
  uint32_t blockIndex = 0;
  std::string blockBytes;
};
/// The record of the blocks; its value is TruncationValue.
Tuple TruncationKey(const FileId& fileId);
/// The record of the block's bytes, which its value holds raw behind their
/// length: a tuple element holds fewer bytes than a block.
Tuple TruncationBlockKey(const FileId& fileId);
Tuple TruncationValue(const TruncationRecord& record);
std::string TruncationBlockValue(const TruncationRecord& record);
/// The file of a TruncationKey; nothing for a TruncationBlockKey.
/// KeyValueParseException "Damaged page index record" for a key of another
/// family or whose elements are not of their kinds.
std::optional<FileId> DecodeTruncationKey(MemRange key);
/// The record from the values of both keys; KeyValueParseException as
/// above for a value whose elements are not of their kinds, or whose
/// length does not match its bytes.
TruncationRecord DecodeTruncation(const FileId& fileId, MemRange value, MemRange blockBytes);
/// Every record of truncations, of both kinds.
KeyRange TruncationRange();

}  // namespace BlockStore::CacheRecords
