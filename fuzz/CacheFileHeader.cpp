// fuzz-links: Common
// fuzz-sources: src/BlockStore/CacheStore/CacheFileHeader.cpp
// Feeds outside bytes, as the start of a cache data file found on disk, to
// the header decoder: fewer than 32 bytes are refused, and a decoded header
// encodes back to the same first 25 bytes with zero reserved bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "BlockStore/CacheStore/CacheFileHeader.h"
#include "FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const MemRange bytes(reinterpret_cast<const char*>(data), size);
  BlockStore::CacheFileHeader header;
  const bool decoded = header.Decode(bytes);
  Check(decoded == (size >= BlockStore::CacheFileHeader::kSize));
  if (!decoded) {
    return 0;
  }
  const std::string again = header.Encode();
  Check(again.size() == BlockStore::CacheFileHeader::kSize);
  Check(again.compare(0, 25, std::string(reinterpret_cast<const char*>(data), 25)) == 0);
  Check(again.compare(25, 7, std::string(7, '\0')) == 0);
  return 0;
}
