/*
 * Wraps a file-metadata change as block attributes or as a block of its own, checks the shape of
 * put and truncate requests, and converts file sizes to block counts. Both validators go through
 * CheckBlocks and differ in one flag.
 */
#include "BlockStore/Common/MetadataOperationUtils.h"

#include "BlockStore/Common/AuxDataHelper.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Metadata/KvHelpers/FileMetadataOperation.h"

namespace BlockStore {

AuxData MakeMetadataAuxData(const FileMetadataOperation& operation) {
  return AuxData{{"metadata", operation.Serialize()}};
}

Block MakeMetadataBlock(const FileMetadataOperation& operation) {
  const MutableBuffer aux = AuxDataHelper::Serialize(MakeMetadataAuxData(operation), 0);
  return Block(Block::kMetadataBlockIndex, BlockBuffer(MemRange(), aux.GetRange()));
}

bool IsMetadataOperation(const PutRequest* request) {
  return request->blocks.back().index == Block::kMetadataBlockIndex;
}

void CheckBlocks(const PutRequest* request, bool checkEmpty) {
  if (request->blocks.empty()) {
    ORVIK_THROW(AssertionFailedException("Empty blocks"));
  }
  // Has to follow the test for no blocks: IsMetadataOperation calls back(), which is undefined on
  // an empty vector.
  const bool metadata = IsMetadataOperation(request);
  if (metadata && request->blocks.size() > 1) {
    ORVIK_THROW(AssertionFailedException("The metadata block should be alone in a put request"));
  }
  if (checkEmpty && !metadata && request->blocks.back().buffer.IsEmpty()) {
    ORVIK_THROW(AssertionFailedException("Only the metadata block can be empty"));
  }
}

void ValidatePutBlocks(const PutRequest* request) { CheckBlocks(request, true); }

void ValidateTruncateBlocks(const TruncateRequest* request) { CheckBlocks(request, false); }

uint32_t OffsetToBlockUtils::FileSizeToSizeInBlocks(uint64_t fileSize, uint64_t blockSize) {
  if (fileSize == 0) {
    return 0;
  }
  // Rounds up without adding to fileSize, which could overflow near the 64-bit limit. With
  // 4096-byte blocks, 4096 bytes give 4095 / 4096 + 1 = 1 and 4097 give 2. Size 0 has returned
  // already, since 0 - 1 would wrap around. blockSize must not be 0.
  const uint64_t count = (fileSize - 1) / blockSize + 1;
  if (count > 0xFFFFFFFFu) {
    ORVIK_THROW(FileStore::FileTooBigException());
  }
  return static_cast<uint32_t>(count);
}

}  // namespace BlockStore
