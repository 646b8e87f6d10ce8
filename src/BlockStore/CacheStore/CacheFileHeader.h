// The 32-byte header at the start of the cache data file, little-endian
// whatever the machine: magic (u32), format version (u32), page size (u64),
// page count (u64), closed flag (u8), 7 reserved zero bytes.
#pragma once

#include <cstdint>
#include <string>

#include "Common/Buffers/MemRange.h"

namespace BlockStore {

struct CacheFileHeader {
  static constexpr uint32_t kMagic = 0x4F525644;
  static constexpr uint64_t kSize = 32;
  static constexpr uint8_t kOpenMark = 0;
  static constexpr uint8_t kClosedMark = 1;

  uint32_t magic = 0;
  uint32_t version = 0;
  uint64_t pageSize = 0;
  uint64_t pageCount = 0;
  uint8_t closed = kOpenMark;

  /// Exactly kSize bytes; the reserved ones zero.
  std::string Encode() const;
  /// The fields of the first kSize bytes; the reserved bytes are not read.
  /// False, and nothing changed, for fewer bytes.
  bool Decode(MemRange bytes);
};

}  // namespace BlockStore
