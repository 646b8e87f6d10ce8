// fuzz-links: BlockPipeline
// Feeds outside bytes to what a block read back from the data cache or from
// object storage goes through first: the attribute map in its aux area and
// the restoring of compressed data. The first byte picks how many of the
// following bytes fill the aux area; the rest is the block's data. A damaged
// map is refused as its reader refuses it, damaged compressed data only
// with CompressionException; nothing may crash or read outside the block. A map that reads writes back to the same
// map, and a block that restores has exactly the length its "raw_size" promised.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "BlockStore/Pipeline/Common/BlockHelpers.h"
#include "BlockStore/Pipeline/Compressor/BlockCompressor.h"
#include "Common/Exceptions.h"
#include "Common/Utils/Lz4Compressor.h"
#include "FuzzCheck.h"

namespace {

constexpr size_t kBlockSize = 64 << 10;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool sized = [] {
    BlockStore::BlockBuffer::SetBlockDataSize(kBlockSize);
    return true;
  }();
  static_cast<void>(sized);
  if (size == 0) {
    return 0;
  }
  const size_t auxLength = std::min<size_t>((data[0] * 8u) % 1025u, size - 1);
  const size_t dataLength = std::min(size - 1 - auxLength, kBlockSize);
  BlockStore::Block block(1, BlockStore::BlockBuffer(dataLength));
  std::memcpy(block.buffer.GetAuxBuffer().Data(), data + 1, auxLength);
  if (dataLength > 0) {
    std::memcpy(block.buffer.Data(), data + 1 + auxLength, dataLength);
  }
  BlockStore::AuxData attributes;
  try {
    attributes = BlockStore::ParseAuxAttributes(block);
  } catch (const std::exception&) {
    // The reader's own target holds it to its refusals.
    return 0;
  }
  BlockStore::Block copy(block);
  try {
    BlockStore::WriteAuxAttributes(&copy, attributes);
  } catch (const std::out_of_range&) {
    // Compact input elements can take more room written out in full; the
    // map stored before stays as it was.
  }
  Check(BlockStore::ParseAuxAttributes(copy) == attributes);

  Lz4Compressor lz4;
  const bool compressed = attributes.count(BlockStore::BlockCompressor::kSchemeAttribute) != 0;
  for (const bool ignoreErrors : {false, true}) {
    BlockStore::Block restored(block);
    try {
      BlockStore::BlockCompressor::DecompressBlockInternal(&lz4, &restored, ignoreErrors);
    } catch (const BlockStore::CompressionException&) {
      continue;
    }
    if (compressed) {
      Check(restored.buffer.Size() == std::stoull(attributes.at(BlockStore::BlockCompressor::kRawSizeAttribute)));
      if (restored.buffer.Size() != block.buffer.Size()) {
        Check(BlockStore::ParseAuxAttributes(restored).count(BlockStore::BlockCompressor::kSchemeAttribute) == 0);
      }
    } else {
      Check(restored.buffer == block.buffer);
    }
  }
  return 0;
}
