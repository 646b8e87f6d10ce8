/*
 * Splits reads, writes and truncations of a file into whole-block requests and builds the metadata
 * change that goes with each. The requests are returned to the caller, while metadata lookups and
 * updates go straight to nodeManager_. On a write, the recorded file size decides which blocks
 * must be read first, and those blocks come back as the base onto which the new bytes are laid. On
 * a read, each step works out its interval again from offset and size, so the size seen by
 * PrepareGetRequest has to be carried through to FinishGet. The block size taken at construction
 * underlies the block arithmetic throughout.
 */
#include "FileStore/FileStore.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <boost/numeric/conversion/cast.hpp>

#include "BlockStore/Common/MetadataOperationUtils.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Profile/Profiler.h"
#include "Common/Time/Utils/TimeUtils.h"
#include "Metadata/SyncFileNodeManager.h"
#include "Metadata/TieringData/Builder/TieringDataBuilder.h"

namespace FileStore {

namespace {

// Held in 64 bits so that block numbers are compared with it before they are narrowed to uint32_t.
constexpr uint64_t kMaxBlockId = 0xFFFFFFFF;
// The tiering data builder's access kinds.
constexpr bool kWriteAccess = true;
constexpr bool kReadAccess = false;

// GetRemoteUploadState subtracts stored update times from this value and compares the difference
// with a nanosecond interval, so clock, update times and interval have to share one unit.
uint64_t Now() { return static_cast<uint64_t>(SystemClockNow()); }

/// The `length` bytes of `out` from `offset`, as a view of their own.
BasicMutableBuffer SubBuffer(BasicMutableBuffer* out, uint64_t offset, uint64_t length) {
  // The length is compared with the room left after offset, because offset + length could wrap
  // around. The first test has to come first: it keeps Size() - offset from going below zero. With
  // a size of 100, offset 90 and length 10 pass, length 11 throws, and offset 100 with length 0
  // gives an empty view.
  if (offset > out->Size() || length > out->Size() - offset) {
    ORVIK_THROW(std::out_of_range("Offset and length exceed the original range's size"), offset, length,
                out->Size());
  }
  return BasicMutableBuffer(out->Data() + offset, length);
}

}  // namespace

void FileStore::AwaitCallsUnderWay() { nodeManager_->AwaitCallsUnderWay(); }

// The block-buffer pool must have its block size set before this runs, since the size is read once
// here and not looked up again. Ownership of the node manager passes to this object; the tiering
// data builder is shared.
FileStore::FileStore(std::unique_ptr<SyncFileNodeManager> nodeManager,
                     std::shared_ptr<TieringDataBuilderBase> tieringDataBuilder, const Settings& settings,
                     uint32_t nodeIndex, uint32_t snapshotId)
    : nodeIndex_(nodeIndex),
      snapshotId_(snapshotId),
      blockSize_(BlockStore::BlockBuffer::BlockDataSize()),
      nodeManager_(std::move(nodeManager)),
      stuckStateInterval_(settings.stuckStateInterval),
      borrowWrittenBytes_(settings.borrowWrittenBytes),
      tieringDataBuilder_(std::move(tieringDataBuilder)) {
  // The block size is the divisor in BlockIndex, BlockOffset and ToBlockRange, so a zero is
  // refused here rather than dividing by it later.
  if (blockSize_ == 0) {
    ORVIK_THROW(InvalidStateException("The block size is not set"));
  }
}

// Defined here and not in the header, because the header only forward-declares SyncFileNodeManager
// and the unique_ptr needs the complete type to delete it.
FileStore::~FileStore() = default;

// ---- Metadata -------------------------------------------------------------------

bool FileStore::GetMetadata(const INodeId& id, FileMetadata* metadata) const {
  ORVIK_PROFILE_FUNCTION();
  return nodeManager_->GetFileMetadata(id, metadata);
}

void FileStore::UpdateLocalMetadata(const INodeId& id, const FileMetadataOperation& operation) {
  ORVIK_PROFILE_FUNCTION();
  nodeManager_->UpdateLocalMetadata(id, operation);
}

void FileStore::UpdateGlobalMetadata(const INodeId& id, const FileMetadataOperation& operation) {
  ORVIK_PROFILE_FUNCTION();
  nodeManager_->UpdateGlobalMetadata(id, operation);
}

void FileStore::ClearLocalMetadata() {
  ORVIK_PROFILE_FUNCTION();
  nodeManager_->ClearLocalMetadata();
}

void FileStore::CreateFromMetadata(const FileId& id, const FileMetadata& metadata,
                                   const ObjectLayout::BasePointer& basePointer) {
  ORVIK_PROFILE_FUNCTION();
  nodeManager_->CreateFromMetadata(id, metadata, basePointer);
}

void FileStore::Create(const FileId& id) { nodeManager_->Create(id); }

void FileStore::Delete(const FileId& id) { nodeManager_->Delete(id); }

void FileStore::InvalidateCache(const VecINodeIds& ids) { nodeManager_->InvalidateCache(ids); }

void FileStore::DiscardLocalChanges(const VecINodeIds& ids) {
  for (const INodeId& id : ids) {
    nodeManager_->DiscardLocalChanges(id);
  }
}

void FileStore::DropLocalRecord(const FileId& id) { nodeManager_->DropLocalRecord(id); }

bool FileStore::IsCached(const INodeId& id) { return nodeManager_->IsCached(id); }

uint64_t FileStore::GetFileSize(const INodeId& id, bool mustExist) const {
  FileMetadata metadata;
  // Without mustExist, a file that has no metadata looks the same as an empty one.
  // PrepareBoundaryBlockRequests relies on that: a size of 0 means there are no old bytes to read
  // back.
  if (!GetMetadata(id, &metadata)) {
    if (mustExist) {
      ORVIK_THROW(InvalidKeyException("Invalid key."), id);
    }
    return 0;
  }
  return metadata.size;
}

// Combines the records of the different nodes: one local record from another node is enough to
// count as a remote upload, and the newest update time among the local records and the global one
// decides whether it still moves. This node's own records count towards that time but not towards
// the upload being foreign.
FsEntryState::RemoteData FileStore::GetRemoteUploadState(const INodeId& id) {
  const std::optional<FileNodeManagerExtended::AllMetadataRecords> records = nodeManager_->GetAllMetadataRecords(id);
  if (!records) {
    return FsEntryState::kNoRemoteUpload;
  }
  uint64_t latest = 0;
  bool foreign = false;
  for (const FileNodeManagerExtended::LocalRecord& record : records->local) {
    latest = std::max(latest, record.metadata.updateTime);
    foreign = foreign || record.nodeIndex != nodeIndex_;
  }
  latest = std::max(latest, records->global.updateTime);
  if (!foreign) {
    return FsEntryState::kNoRemoteUpload;
  }
  const uint64_t now = Now();
  // The first test guards the unsigned subtraction: an update time ahead of this clock would wrap
  // to a huge age and be reported as stuck. With an interval of 60 and a latest update at 100, the
  // state is in progress up to now = 160 and stuck from 161.
  if (latest < now && now - latest > stuckStateInterval_) {
    return FsEntryState::kRemoteUploadStuck;
  }
  return FsEntryState::kRemoteUploadInProgress;
}

// ---- Block arithmetic -------------------------------------------------------------

BlockInterval FileStore::ToBlockRangeChecked(const OffsetInterval& interval, uint64_t blockSize) {
  // With 4096-byte blocks, {5000, 10000} gives {1, 3}: 5000 / 4096 is 1, and 10000 / 4096 is 2
  // with a remainder, so the exclusive end is 3.
  const uint64_t first = interval.begin / blockSize;
  // Rounded up without the sum's wrap for an end near 2^64.
  const uint64_t end = interval.end / blockSize + (interval.end % blockSize != 0 ? 1 : 0);
  // Both values must fit 32 bits before the casts below, which would otherwise cut them silently
  // to a wrong block.
  if (first > kMaxBlockId || end > kMaxBlockId) {
    ORVIK_THROW(FileTooBigException(), interval.begin, interval.end);
  }
  return {static_cast<uint32_t>(first), static_cast<uint32_t>(end)};
}

void FileStore::CheckBlockId(uint32_t id) {
  if (id > kLastDataBlock) {
    ORVIK_THROW(FileTooBigException(), id);
  }
}

// An empty interval inside a block still yields that block: with 4096-byte blocks {5000, 5000}
// becomes {1, 2}, while {8192, 8192} becomes the empty {2, 2}. Callers that need no work for zero
// bytes must test the interval's size themselves.
BlockInterval FileStore::ToBlockRange(const OffsetInterval& interval) const {
  // Returning here keeps range.end - 1 below from wrapping to 0xFFFFFFFF, which CheckBlockId would
  // reject as too big.
  if (interval.end == 0) {
    return {};
  }
  const BlockInterval range = ToBlockRangeChecked(interval, blockSize_);
  CheckBlockId(range.first);
  CheckBlockId(range.end - 1);
  return range;
}

// The division is done in 64 bits and the result narrowed with a check, so a huge offset throws
// instead of landing on a low block.
uint32_t FileStore::BlockIndex(uint64_t offset) const { return boost::numeric_cast<uint32_t>(offset / blockSize_); }

uint32_t FileStore::SizeInBlocks(uint64_t fileSize) const {
  return BlockStore::OffsetToBlockUtils::FileSizeToSizeInBlocks(fileSize, blockSize_);
}

// ---- Writes -----------------------------------------------------------------------

std::vector<uint32_t> FileStore::BoundaryBlocks(const OffsetInterval& interval, uint64_t fileSize) const {
  const BlockInterval range = ToBlockRange(interval);
  std::vector<uint32_t> ids;
  if (range.IsEmpty()) {
    return ids;
  }
  const uint32_t first = range.first;
  const uint32_t last = range.end - 1;
  // The end keeps old bytes when it falls inside a block that holds data.
  const bool endKeepsBytes = interval.end < fileSize && interval.end % blockSize_ != 0;
  // A write whose first block starts at or past the end of the file has no old bytes to keep. With
  // 4096-byte blocks and a file of 10000 bytes, {5000, 9000} gives blocks 1 and 2, {4096, 9000}
  // gives only 2, {5000, 12000} only 1, and {5000, 6000} gives 1 once, although both of its ends
  // fall inside that block.
  if (first * blockSize_ < fileSize) {
    if (interval.begin % blockSize_ != 0) {
      ids.push_back(first);
      if (endKeepsBytes && last != first) {
        ids.push_back(last);
      }
    } else if (endKeepsBytes) {
      ids.push_back(last);
    }
  }
  return ids;
}

FileStore::GetRequestPtrs FileStore::PrepareBoundaryBlockRequests(const INodeId& id, const OffsetInterval& interval,
                                                                  const SecureString& key,
                                                                  const RequestOptions& options) {
  GetRequestPtrs requests;
  // Taken with mustExist false, so a file without metadata gets no requests here; the missing
  // metadata is reported by PreparePutWithBlocksOperation.
  const uint64_t fileSize = GetFileSize(id, false);
  for (uint32_t blockId : BoundaryBlocks(interval, fileSize)) {
    auto request = std::make_shared<BlockStore::GetRequest>();
    request->id = BlockStore::ExtendedObjectId(id);
    request->interval = {blockId, blockId + 1};
    request->flags = BlockStore::GetRequest::kPartialBlockForWrite;
    if (options.Has(RequestOption::Pin)) {
      request->flags |= BlockStore::GetRequest::kPin;
    }
    // The size before the write, as these requests read what is stored now.
    request->sizeInBlocks = SizeInBlocks(fileSize);
    request->key = key;
    requests.push_back(std::move(request));
  }
  return requests;
}

FileStore::PreparedPutOperation FileStore::PreparePutWithBlocksOperation(const INodeId& id, const MemRange& data,
                                                                         const SecureString& key,
                                                                         const RequestOptions& options,
                                                                         const OffsetInterval& interval,
                                                                         BlockVector&& boundaryBlocks) const {
  // The recorded metadata is needed for the creation time and the old size, which FillBlocksData
  // uses so that an overwrite in the middle does not shrink the file. The blocks must be laid out
  // before they are filled, and filled before they are moved into the request.
  FileMetadata metadata;
  if (!GetMetadata(id, &metadata)) {
    ORVIK_THROW(InvalidKeyException("Invalid key."), id);
  }
  BlockVector blocks = PreparePutBlocks(interval, &boundaryBlocks);
  FileMetadataOperation operation = FillBlocksData(id, interval, data, metadata, &blocks);
  return {operation, MakePutRequest(id, key, options, std::move(blocks))};
}

BlockVector FileStore::PreparePutBlocks(const OffsetInterval& interval, BlockVector* boundaryBlocks) const {
  ORVIK_PROFILE_FUNCTION();
  const BlockInterval range = ToBlockRange(interval);
  BlockVector blocks;
  blocks.reserve(range.end - range.first);
  for (uint32_t index = range.first; index < range.end; ++index) {
    auto found = std::find_if(boundaryBlocks->begin(), boundaryBlocks->end(),
                              [index](const BlockStore::Block& block) { return block.index == index; });
    if (found != boundaryBlocks->end()) {
      // The block is moved out and its emptied entry erased at once, so the caller's list ends up
      // holding just the blocks that fell outside the range. The linear search is cheap, as
      // BoundaryBlocks names two blocks at most.
      blocks.push_back(std::move(*found));
      boundaryBlocks->erase(found);
    } else {
      // The buffer stays unallocated on purpose: that is how FillBlocksData tells a new block from
      // a boundary block holding old bytes.
      blocks.emplace_back(index, BlockStore::BlockBuffer());
    }
  }
  return blocks;
}

// Cuts the data at block borders. With 4096-byte blocks and the interval {5000, 10000}, block 1
// takes the first 3192 bytes at offset 904 and block 2 the remaining 1808 at offset 0. `data` must
// hold at least interval.Size() bytes, because its own length is not checked here.
FileMetadataOperation FileStore::FillBlocksData(const INodeId& /*id*/, const OffsetInterval& interval,
                                                const MemRange& data, const FileMetadata& metadata,
                                                BlockVector* blocks) const {
  ORVIK_PROFILE_FUNCTION();
  FileMetadataOperation operation = MakeWriteOperation(metadata.creationTime, interval.begin, metadata.size);
  const BlockInterval range = ToBlockRange(interval);
  uint64_t consumed = 0;
  // Walks in step with the index without comparing the two, so `blocks` must hold one entry per
  // block of the same interval in ascending order, as PreparePutBlocks builds it.
  auto block = blocks->begin();
  for (uint64_t index = range.first; index < range.end; ++index, ++block) {
    const uint64_t blockStart = index * blockSize_;
    const uint64_t pieceBegin = std::max(interval.begin, blockStart);
    const uint64_t pieceEnd = std::min(interval.end, blockStart + blockSize_);
    const uint64_t length = pieceEnd - pieceBegin;
    const MemRange piece(data.Data() + consumed, length);
    // A new block that the piece fills from its start holds nothing but the
    // piece: it can read it where it lies.
    if (borrowWrittenBytes_ && !block->buffer.IsAllocated() && pieceBegin == blockStart) {
      block->buffer = BlockStore::BlockBuffer::Borrow(piece);
    } else {
      // Taken for boundary blocks, whose old bytes must survive around the piece, and for new
      // blocks where the piece starts past the block's beginning, as in a write that begins beyond
      // the end of the file.
      block->buffer.Copy(piece, pieceBegin - blockStart);
    }
    // Despite its name, this is the offset in the file at which the block's data ends: block 2
    // holding 1808 bytes gives 8192 + 1808 = 10000. The buffer's size is read after the fill, so
    // old bytes behind the piece count as well.
    operation.blockSize = blockStart + block->buffer.Size();
    // Gives each block of one write its own, rising time: starting from T, two blocks are stamped
    // T + 1 and T + 2, and the returned operation carries T + 2.
    ++operation.updateTime;
    operation.fileSize = std::max(metadata.size, operation.blockSize);
    block->SetMetadataAttribute(operation);
    consumed += length;
  }
  return operation;
}

FileStore::PreparedPutOperation FileStore::PrepareExtendOperation(const INodeId& id, uint64_t offset,
                                                                  const SecureString& key,
                                                                  const RequestOptions& options) {
  FileMetadata metadata;
  FileMetadataOperation operation;
  if (GetMetadata(id, &metadata)) {
    // The larger value wins, so extending never shrinks: a file of 10000 bytes stays at 10000 for
    // offset 4000 and grows to 20000 for offset 20000.
    operation = MakeWriteOperation(metadata.creationTime, offset, std::max(metadata.size, offset));
  } else {
    // The node manager refuses the change later; the block goes below first.
    operation = MakeWriteOperation(Now(), offset, offset);
  }
  // The change travels in a metadata block alone. No data block is sent for the added range, which
  // then reads as zeros.
  BlockVector blocks;
  blocks.push_back(BlockStore::MakeMetadataBlock(operation));
  return {operation, MakePutRequest(id, key, options, std::move(blocks))};
}

FileMetadataOperation FileStore::CreateTimeUpdateMetadataOp(const INodeId& id, uint64_t time) const {
  FileMetadata metadata;
  if (!GetMetadata(id, &metadata)) {
    ORVIK_THROW(InvalidKeyException("Invalid key."), id);
  }
  // Built directly and not through MakeWriteOperation, which would put the current time in place
  // of `time` and replace the recorded tiering data with that of a write.
  FileMetadataOperation operation(metadata.creationTime, time, metadata.size, metadata.size, metadata.tiering);
  return operation;
}

// Uses default options, so a change of time never pins anything.
FileStore::PreparedPutOperation FileStore::PrepareTimeUpdateOperation(const INodeId& id, uint64_t time,
                                                                      const SecureString& key) {
  FileMetadataOperation operation = CreateTimeUpdateMetadataOp(id, time);
  BlockVector blocks;
  blocks.push_back(BlockStore::MakeMetadataBlock(operation));
  return {operation, MakePutRequest(id, key, RequestOptions(), std::move(blocks))};
}

// ---- Truncation -------------------------------------------------------------------

std::optional<BlockStore::GetRequest> FileStore::CreateTruncateGetRequest(const INodeId& id, uint64_t newSize,
                                                                          const SecureString& key) {
  // A cut on a block border leaves the blocks before it whole, so nothing has to be read back.
  // With 4096-byte blocks, 8192 needs no read, while 10000 needs block 2, of which 1808 bytes
  // stay.
  if (newSize % blockSize_ == 0) {
    return std::nullopt;
  }
  BlockStore::GetRequest request;
  request.id = BlockStore::ExtendedObjectId(id, snapshotId_);
  const uint32_t index = BlockIndex(newSize);
  request.interval = {index, index + 1};
  request.sizeInBlocks = SizeInBlocks(newSize);
  request.key = key;
  return request;
}

// Takes the creation time from the caller and does no metadata lookup. Both sizes in the operation
// are the new size, not a maximum with the old one, which is what lets the file get shorter.
FileStore::PreparedTruncateOperation FileStore::PrepareTruncateOperation(const INodeId& id, uint64_t newSize,
                                                                         uint64_t creationTime,
                                                                         const SecureString& key,
                                                                         BlockVector* fetchedBlocks) {
  FileMetadataOperation operation = MakeWriteOperation(creationTime, newSize, newSize);
  // On a block border this is the block just past the data: for 8192 with 4096-byte blocks it is
  // block 2, left empty and sent only to carry the metadata. Fetched blocks are ignored in that
  // case.
  BlockStore::Block last(BlockIndex(newSize), BlockStore::BlockBuffer());
  const uint64_t tail = BlockOffset(newSize);
  if (tail != 0) {
    if (!fetchedBlocks->empty()) {
      // Its index is not compared with that of the new last block; the fetched list has to come
      // from the request made by CreateTruncateGetRequest for the same size.
      last = std::move(fetchedBlocks->front());
    }
    last.buffer.Resize(tail);
  }
  last.SetMetadataAttribute(operation);
  PreparedTruncateOperation prepared{operation, {}};
  prepared.request.id = BlockStore::ExtendedObjectId(id);
  prepared.request.key = key;
  prepared.request.blocks.push_back(std::move(last));
  return prepared;
}

void FileStore::CommitTruncation(const INodeId& id, FileMetadataOperation operation) {
  // The operation is passed by value, so the mark stays out of the caller's copy.
  operation.truncate = true;
  UpdateGlobalMetadata(id, operation);
}

// ---- Reads ------------------------------------------------------------------------

FileStore::PreparedGetOperation FileStore::PrepareGetRequest(const INodeId& id, uint64_t offset, size_t length,
                                                             const SecureString& key, const RequestOptions& options,
                                                             std::optional<FileMetadata> metadata) const {
  ORVIK_PROFILE_FUNCTION();
  // A caller that already holds the metadata passes it in, which saves the lookup and bases the
  // read on that exact size.
  if (!metadata) {
    metadata.emplace();
    if (!GetMetadata(id, &*metadata)) {
      ORVIK_THROW(InvalidKeyException("Invalid key."), id);
    }
  }
  const OffsetInterval interval = ClipInterval(offset, metadata->size, length);
  const BlockInterval range = ToBlockRange(interval);
  // Both size fields get the file's size. FinishGet later clips with this recorded size, so the
  // length it returns matches the blocks requested here even if the file has changed meanwhile.
  PreparedGetOperation prepared{FileMetadataOperation(metadata->creationTime, metadata->updateTime, metadata->size,
                                                      metadata->size, metadata->tiering),
                                CreateGetRequest(id, key, options, metadata->size, range)};
  return prepared;
}

std::optional<BlockStore::GetRequest> FileStore::CreateGetRequest(const INodeId& id, const SecureString& key,
                                                                  const RequestOptions& options, uint64_t fileSize,
                                                                  const BlockInterval& range) const {
  if (range.IsEmpty()) {
    return std::nullopt;
  }
  RequestOptions effective = options;
  if (snapshotId_ != kNoSnapshot) {
    if (effective.Has(RequestOption::Pin)) {
      ORVIK_THROW(InvalidArgumentException("Pinning not supported for snapshots"), id);
    }
    // A snapshot read drops the caller's options. The test for Pin has to come before this, or a
    // pin request would be lost without an error.
    effective.Clear();
  }
  BlockStore::GetRequest request;
  request.id = BlockStore::ExtendedObjectId(id, snapshotId_);
  request.interval = {range.first, range.end};
  if (effective.Has(RequestOption::Pin)) {
    request.flags = BlockStore::GetRequest::kPin;
  }
  // Plain content is a property of the file, not of the snapshot: kept for
  // snapshot reads too.
  if (options.Has(RequestOption::PlainContent)) {
    request.flags |= BlockStore::GetRequest::kPlainContent;
  }
  request.sizeInBlocks = SizeInBlocks(fileSize);
  request.key = key;
  return request;
}

// The number of cached blocks is taken as the length of an unbroken run, so the list must start at
// the interval's first block and have no gaps. With 4096-byte blocks, two cached blocks for {5000,
// 20000} cover blocks 1 and 2, that is {5000, 12288}, and fill the first 7288 bytes of `out`.
void FileStore::ProcessCachedBlocks(const BlockConstPointerVector& cached, const OffsetInterval& interval,
                                    BasicMutableBuffer* out) const {
  ORVIK_PROFILE_FUNCTION();
  const BlockInterval range = ToBlockRange(interval);
  const uint64_t cachedEnd = range.first + static_cast<uint64_t>(cached.size());
  if (cachedEnd == range.first) {
    return;
  }
  const OffsetInterval part{interval.begin, std::min(interval.end, cachedEnd * blockSize_)};
  BasicMutableBuffer target = SubBuffer(out, 0, part.Size());
  CopyFromBlocks(part, cached, &target);
}

void FileStore::ProcessFetchedBlocks(uint64_t fileSize, uint64_t offset, uint32_t firstFetchedBlock,
                                     const BlockConstPointerVector& fetched, BasicMutableBuffer* out) {
  ORVIK_PROFILE_FUNCTION();
  // The interval is rebuilt from the size of `out`, so the whole buffer of the read has to be
  // passed, not just the part still to be filled.
  ConcatFetchedRange(ClipInterval(offset, fileSize, out->Size()), firstFetchedBlock, fetched, out);
}

void FileStore::ConcatFetchedRange(const OffsetInterval& interval, uint32_t firstFetchedBlock,
                                   const BlockConstPointerVector& blocks, BasicMutableBuffer* out) const {
  ORVIK_PROFILE_FUNCTION();
  // Carries on where the cached part stopped. For {5000, 20000} with 4096-byte blocks and block 3
  // fetched first, start is 12288, so 7712 bytes go to offset 7288 of `out`. If the first fetched
  // block lies before the interval, the interval's own begin is used.
  const uint64_t start = std::max(interval.begin, firstFetchedBlock * blockSize_);
  if (start >= interval.end) {
    return;
  }
  BasicMutableBuffer target = SubBuffer(out, start - interval.begin, interval.end - start);
  CopyFromBlocks({start, interval.end}, blocks, &target);
}

// `blocks` must be in ascending order and start no earlier than the interval's first block: the
// cursor moves on only at a match, so an entry with a lower index would hold it there and the rest
// would read as zeros. `out` must have room for interval.Size() bytes, which both callers ensure
// through SubBuffer.
void FileStore::CopyFromBlocks(const OffsetInterval& interval, const BlockConstPointerVector& blocks,
                               BasicMutableBuffer* out) const {
  ORVIK_PROFILE_FUNCTION();
  const BlockInterval range = ToBlockRange(interval);
  auto cursor = blocks.begin();
  uint64_t written = 0;
  for (uint64_t index = range.first; index < range.end; ++index) {
    const uint64_t blockStart = index * blockSize_;
    const uint64_t pieceBegin = std::max(interval.begin, blockStart);
    const uint64_t pieceEnd = std::min(interval.end, blockStart + blockSize_);
    const uint64_t length = pieceEnd - pieceBegin;
    char* destination = out->Data() + written;
    if (cursor != blocks.end() && (*cursor)->index == index) {
      const BlockStore::BlockBuffer& buffer = (*cursor)->buffer;
      const uint64_t skip = pieceBegin - blockStart;
      // A block may end before the piece does, or even before it starts. With 1000 bytes in the
      // buffer, a skip of 904 and a length of 3192, 96 bytes are copied and 3096 zeroed; with a
      // skip of 1000 or more, the whole piece is zeroed.
      const uint64_t copied = skip < buffer.Size() ? std::min(length, buffer.Size() - skip) : 0;
      // memcpy needs valid pointers even for zero bytes, and here the skip may point past the
      // buffer's data.
      if (copied != 0) {
        std::memcpy(destination, buffer.Data() + skip, copied);
      }
      std::memset(destination + copied, 0, length - copied);
      ++cursor;
    } else {
      // A hole: no block holds these bytes.
      std::memset(destination, 0, length);
    }
    written += length;
  }
}

// Follows the same piece arithmetic as CopyFromBlocks but copies no block data. The result points
// into the blocks' buffers, so their bytes must not change while it is in use.
SharedBytes FileStore::ShareFromBlocks(const OffsetInterval& interval, const SharedBlockVector& blocks) const {
  ORVIK_PROFILE_FUNCTION();
  SharedBytes bytes;
  // An interval of no bytes inside a block would still give a range of one block, so it is settled
  // before the loop.
  if (interval.Size() == 0) {
    return bytes;
  }
  const BlockInterval range = ToBlockRange(interval);
  auto cursor = blocks.begin();
  for (uint64_t index = range.first; index < range.end; ++index) {
    const uint64_t blockStart = index * blockSize_;
    const uint64_t pieceBegin = std::max(interval.begin, blockStart);
    const uint64_t pieceEnd = std::min(interval.end, blockStart + blockSize_);
    const uint64_t length = pieceEnd - pieceBegin;
    // Unlike CopyFromBlocks, this passes over blocks below the current index, so the list may
    // begin before the interval. It must still be ascending.
    while (cursor != blocks.end() && (*cursor)->index < index) {
      ++cursor;
    }
    if (cursor != blocks.end() && (*cursor)->index == index) {
      const BlockStore::BlockBuffer& buffer = (*cursor)->buffer;
      const uint64_t skip = pieceBegin - blockStart;
      const uint64_t shared = skip < buffer.Size() ? std::min(length, buffer.Size() - skip) : 0;
      bytes.Append(*cursor, MemRange(buffer.Data() + skip, shared));
      bytes.AppendZeros(length - shared);
      ++cursor;
    } else {
      // A hole: no block holds these bytes.
      bytes.AppendZeros(length);
    }
  }
  return bytes;
}

// The returned range points into `out` and is valid only as long as that memory. For a file of
// 10000 bytes, a read of 4096 bytes at 8192 returns 1808 of them.
MemRange FileStore::FinishGet(const INodeId& id, uint64_t offset, BasicMutableBuffer* out,
                              FileMetadataOperation operation) {
  if (out->Size() != 0) {
    RefreshTieringData(id, &operation);
  }
  const OffsetInterval interval = ClipInterval(offset, operation.fileSize, out->Size());
  return MemRange(out->Data(), interval.Size());
}

void FileStore::RefreshTieringData(const INodeId& id, FileMetadataOperation* operation) {
  if (snapshotId_ != kNoSnapshot) {
    return;
  }
  const TieringData now = tieringDataBuilder_->MakeTieringData(kReadAccess);
  // The strict comparison limits the global update to a read on a later day than the recorded one;
  // further reads that see the updated day write nothing.
  if (operation->tiering.lastAccessDay < now.lastAccessDay) {
    operation->tiering = now;
    UpdateGlobalMetadata(id, *operation);
  }
}

// ---- Helpers ----------------------------------------------------------------------

FileMetadataOperation FileStore::MakeWriteOperation(uint64_t createTime, uint64_t blockSize,
                                                    uint64_t fileSize) const {
  return FileMetadataOperation(createTime, Now(), blockSize, fileSize,
                               tieringDataBuilder_->MakeTieringData(kWriteAccess));
}

BlockStore::PutRequest FileStore::MakePutRequest(const INodeId& id, const SecureString& key,
                                                 const RequestOptions& options, BlockVector&& blocks) const {
  BlockStore::PutRequest request;
  // Puts are addressed without a snapshot id, whereas CreateGetRequest includes it: reads can go
  // to a snapshot, and writes name just the file.
  request.id = BlockStore::ExtendedObjectId(id);
  if (options.Has(RequestOption::Pin)) {
    request.flags = BlockStore::PutRequest::kPin;
  }
  request.key = key;
  request.blocks = std::move(blocks);
  return request;
}

}  // namespace FileStore
