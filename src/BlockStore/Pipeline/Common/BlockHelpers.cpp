/*
 * Allocates blocks whose raw storage holds the aux area followed by the payload, and gives out
 * views on the two areas.
 */
#include "BlockStore/Pipeline/Common/BlockHelpers.h"

namespace BlockStore {

std::shared_ptr<Block> MakeBlock(uint32_t index, uint64_t rawSize) {
  auto block = std::make_shared<Block>();
  block->index = index;
  block->buffer.AllocateRawBuffer(rawSize);
  return block;
}

std::shared_ptr<Block> MakeBlockWithPayload(uint32_t index, uint64_t payloadSize) {
  std::shared_ptr<Block> block = MakeBlock(index, payloadSize + BlockBuffer::AuxBufferSize());
  block->buffer.ClearAuxBuffer();
  return block;
}

BasicMutableBuffer AuxView(const BlockBuffer& buffer) { return buffer.GetAuxBuffer(); }

BasicMutableBuffer PayloadView(const BlockBuffer& buffer) {
  const BasicMutableBuffer& raw = buffer.GetRawBuffer();
  const uint64_t aux = buffer.GetAuxBuffer().Size();
  // The subtraction below is unsigned: without this check, storage shorter than the aux area would
  // give a view of nearly 2^64 bytes.
  if (raw.Size() < aux) {
    return BasicMutableBuffer();
  }
  return BasicMutableBuffer(const_cast<char*>(raw.Data()) + aux, raw.Size() - aux);
}

uint64_t GetBlockSize() { return BlockBuffer::BlockDataSize(); }

}  // namespace BlockStore
