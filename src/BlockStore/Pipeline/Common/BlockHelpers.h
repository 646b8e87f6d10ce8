// Small operations on blocks shared by the stages of the block pipeline:
// making a block with storage of a given size, the block's attribute map in
// its aux area, the views on a buffer's storage and the process-wide block
// size.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "BlockStore/Common/BlockBuffer.h"
#include "BlockStore/Common/BlockRequests.h"
#include "Common/Buffers/MutableBuffer.h"

namespace BlockStore {

/// A block with raw storage of `rawSize` bytes (aux area included), the aux
/// area as allocated. A size below the aux size fails as AllocateRawBuffer
/// does.
std::shared_ptr<Block> MakeBlock(uint32_t index, uint64_t rawSize);

/// A block with room for `payloadSize` data bytes and a zeroed aux area.
std::shared_ptr<Block> MakeBlockWithPayload(uint32_t index, uint64_t payloadSize);

/// The block's attribute map (Block::ParseAuxAttributes).
inline AuxData ParseAuxAttributes(const Block& block) { return block.ParseAuxAttributes(); }

/// Replaces the block's attribute map (Block::WriteAuxAttributes): a map
/// that does not fit is refused before the area is touched.
inline void WriteAuxAttributes(Block* block, const AuxData& attributes) { block->WriteAuxAttributes(attributes); }

/// The first AuxBufferSize bytes of the raw storage.
BasicMutableBuffer AuxView(const BlockBuffer& buffer);

/// The raw storage after the aux area: AuxBufferSize bytes in and that much
/// shorter than the raw view.
BasicMutableBuffer PayloadView(const BlockBuffer& buffer);

/// The kelsum's block size as the block-buffer pool holds it.
uint64_t GetBlockSize();

/// Whether the request carries the flag.
inline bool HasFlag(const GetRequest& request, uint32_t flag) { return (request.flags & flag) != 0; }

}  // namespace BlockStore
