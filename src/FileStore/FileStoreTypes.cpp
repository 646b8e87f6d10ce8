#include "FileStore/FileStoreTypes.h"

#include <algorithm>

namespace FileStore {

OffsetInterval ClipInterval(uint64_t offset, uint64_t fileSize, uint64_t length) {
  if (offset >= fileSize) {
    return {};
  }
  // offset + length may pass 2^64 - 1; the file size caps it either way.
  const uint64_t room = fileSize - offset;
  return {offset, offset + std::min(room, length)};
}

BlockConstPointerVector ToBlockPointers(const BlockVector& blocks) {
  BlockConstPointerVector pointers;
  pointers.reserve(blocks.size());
  for (const BlockStore::Block& block : blocks) {
    pointers.push_back(&block);
  }
  return pointers;
}

}  // namespace FileStore
