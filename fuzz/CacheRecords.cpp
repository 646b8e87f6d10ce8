// fuzz-links: Common
// fuzz-sources: src/BlockStore/CacheStore/CacheRecords.cpp src/BlockStore/CacheStore/PageDescriptor.cpp
// Feeds outside bytes to the decoders of the data cache's page index
// records, which come from the index's files and may be damaged. The first
// byte picks the record family; the rest is the record. A damaged record may
// only be refused with KeyValueParseException; nothing may crash or read
// outside the input. A page record that decodes encodes to one that decodes
// the same. A record the open's check finds intact (its second byte splits
// key from value) is read by every decoder of its family without a refusal:
// the engine trusts what the check let through.
#include <cstddef>
#include <cstdint>
#include <string>

#include "BlockStore/CacheStore/CacheRecords.h"
#include "BlockStore/CacheStore/PageDescriptor.h"
#include "Common/Exceptions.h"
#include "Common/Tuple/ConstTuple.h"
#include "FuzzCheck.h"

namespace R = BlockStore::CacheRecords;

namespace {

std::string FamilyOf(MemRange key) {
  const ConstTuple tuple(key);
  const std::string text = tuple.Get(0).TextAsString();
  return text.empty() ? text : text.substr(0, text.size() - 1);
}

// Reads the record as the engine does; false when a decoder refuses it.
bool DecodesAsItsFamily(MemRange key, MemRange value) {
  try {
    const std::string family = FamilyOf(key);
    uint64_t time = 0;
    uint64_t pageId = 0;
    BlockStore::PageDescriptor page;
    if (family == "A" || family == "SN") {
      static_cast<void>(R::DecodeObjectRecordObject(key));
      static_cast<void>(R::DecodeObjectRecordBlock(key));
      R::DecodeObjectRecordValue(value, &page);
    } else if (family == "H") {
      static_cast<void>(R::DecodePageRecord(R::DecodePageRecordPageId(key), value));
    } else if (family == "D") {
      static_cast<void>(R::DecodePageRecordPageId(key));
      static_cast<void>(R::DecodeDirtyRecordTime(value));
    } else if (family == "O" || family == "T") {
      R::DecodeDirtyOrderKey(key, &time, &pageId);
      if (family == "O") {
        static_cast<void>(R::DecodeObjectDirtyObject(key));
      }
    } else if (family == "F") {
      static_cast<void>(R::DecodeFreePageId(key));
    } else if (family == "S" || family == "P") {
      static_cast<void>(family == "S" ? R::DecodePageSequencePageId(key) : R::DecodeSequencePageSequence(key));
      static_cast<void>(R::ReadRawUInt64(value));
    } else if (family == "MA") {
      static_cast<void>(R::DecodeAllocatorVersion(value));
    } else if (family == "I") {
      if (ConstTuple(key).Get(1).GetUInt8() == 1) {
        static_cast<void>(R::DecodeInvalidationFileKey(key));
        static_cast<void>(R::DecodeInvalidationFileValue(value));
      } else {
        static_cast<void>(R::DecodeInvalidationIdKey(key));
        static_cast<void>(R::DecodeInvalidationIdValue(value));
      }
    } else if ((family == "MM" || family == "ME") && !value.IsEmpty()) {
      static_cast<void>(R::ReadRawUInt64(value));
    }
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= 2) {
    const size_t split = data[1] % (size - 1);
    const MemRange key(reinterpret_cast<const char*>(data) + 2, split);
    const MemRange value(reinterpret_cast<const char*>(data) + 2 + split, size - 2 - split);
    if (R::IsIntactRecord(key, value)) {
      Check(DecodesAsItsFamily(key, value));
    }
  }
  if (size == 0) {
    return 0;
  }
  const MemRange record(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    switch (data[0] % 6) {
      case 0: {
        const BlockStore::PageDescriptor page = R::DecodePageRecord(1, record);
        const Tuple again = R::PageRecordValue(page);
        Check(ToString(R::DecodePageRecord(1, again.GetRange())) == ToString(page));
        break;
      }
      case 1: {
        BlockStore::PageDescriptor page;
        R::DecodeObjectRecordValue(record, &page);
        break;
      }
      case 2:
        static_cast<void>(R::DecodeObjectRecordBlock(record));
        static_cast<void>(R::DecodeObjectRecordObject(record));
        break;
      case 3: {
        uint64_t time = 0;
        uint64_t pageId = 0;
        R::DecodeDirtyOrderKey(record, &time, &pageId);
        static_cast<void>(R::DecodeObjectDirtyObject(record));
        break;
      }
      case 4:
        static_cast<void>(R::DecodeDirtyRecordTime(record));
        break;
      default:
        static_cast<void>(R::DecodePageRecordPageId(record));
        break;
    }
  } catch (const KeyValueParseException&) {
  }
  // The allocator's and the eviction order's records, read from the same
  // index files.
  for (auto decode : {+[](MemRange bytes) { static_cast<void>(R::DecodeFreePageId(bytes)); },
                      +[](MemRange bytes) { static_cast<void>(R::DecodeAllocatorVersion(bytes)); },
                      +[](MemRange bytes) { static_cast<void>(R::DecodeSequencePageSequence(bytes)); }}) {
    try {
      decode(record);
    } catch (const KeyValueParseException&) {
    }
  }
  return 0;
}
