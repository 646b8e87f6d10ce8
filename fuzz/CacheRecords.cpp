// fuzz-links: Common
// fuzz-sources: src/BlockStore/CacheStore/CacheRecords.cpp src/BlockStore/CacheStore/PageDescriptor.cpp
// Feeds outside bytes to the decoders of the data cache's page index
// records, which come from the index's files and may be damaged. The first
// byte picks the record family; the rest is the record. A damaged record may
// only be refused with KeyValueParseException; nothing may crash or read
// outside the input. A page record that decodes encodes to one that decodes
// the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include "BlockStore/CacheStore/CacheRecords.h"
#include "BlockStore/CacheStore/PageDescriptor.h"
#include "Common/Exceptions.h"
#include "FuzzCheck.h"

namespace R = BlockStore::CacheRecords;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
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
