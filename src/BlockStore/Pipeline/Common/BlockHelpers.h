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

/// Text names to text values, in byte-wise name order.
using AuxData = std::map<std::string, std::string>;

/// A block with raw storage of `rawSize` bytes (aux area included), the aux
/// area as allocated. A size below the aux size fails as AllocateRawBuffer
/// does.
std::shared_ptr<Block> MakeBlock(uint32_t index, uint64_t rawSize);

/// A block with room for `payloadSize` data bytes and a zeroed aux area.
std::shared_ptr<Block> MakeBlockWithPayload(uint32_t index, uint64_t payloadSize);

/// The map in the block's aux area: the signature C0 DE BA 5E, then one
/// tuple of the header length, version 1, the raw size when written, the
/// entry count and the entries. An area without the signature, and a block
/// without storage, hold the empty map. A damaged map fails with
/// InvalidArgumentException.
AuxData ParseAuxAttributes(const Block& block);

/// Replaces the map in the aux area; a block without storage gets storage
/// with an empty data area. A map that does not fit fails with
/// std::out_of_range "This buffer cannot be expanded!" before anything is
/// written: the attributes stored before (a vector and tag among them) stay.
void WriteAuxAttributes(Block* block, const AuxData& attributes);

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
