// fuzz-links: Common
// fuzz-sources: src/BlockStore/CacheStore/CacheRecords.cpp src/BlockStore/CacheStore/PageDescriptor.cpp
// Feeds outside bytes to the decoders of the data cache's pending
// invalidation records, which come from the page index's files and may be
// damaged. The first byte picks the record; the rest is the record. A damaged
// record may only be refused with KeyValueParseException; nothing may crash
// or read outside the input. A record that decodes encodes to one that
// decodes the same.
#include <cstddef>
#include <cstdint>

#include "BlockStore/CacheStore/CacheRecords.h"
#include "Common/Exceptions.h"
#include "FuzzCheck.h"

namespace R = BlockStore::CacheRecords;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const MemRange record(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    switch (data[0] % 4) {
      case 0: {
        const FileId file = R::DecodeInvalidationFileKey(record);
        Check(R::DecodeInvalidationFileKey(R::InvalidationFileKey(file).GetRange()) == file);
        break;
      }
      case 1: {
        const uint64_t id = R::DecodeInvalidationFileValue(record);
        Check(R::DecodeInvalidationFileValue(R::InvalidationFileValue(id).GetRange()) == id);
        break;
      }
      case 2: {
        const uint64_t id = R::DecodeInvalidationIdKey(record);
        Check(R::DecodeInvalidationIdKey(R::InvalidationIdKey(id).GetRange()) == id);
        break;
      }
      default: {
        const FileId file = R::DecodeInvalidationIdValue(record);
        Check(R::DecodeInvalidationIdValue(R::InvalidationIdValue(file).GetRange()) == file);
        break;
      }
    }
  } catch (const KeyValueParseException&) {
  }
  return 0;
}
