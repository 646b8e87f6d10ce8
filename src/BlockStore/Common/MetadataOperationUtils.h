// File-metadata changes on their way down the block stages. A change that
// comes with data rides in the "metadata" attribute of a block; a change
// without data travels in a block of its own, the metadata block (index
// 0xFFFFFFFE, empty data area), which is the last block of its request and
// then the only one.
#pragma once

#include <cstdint>

#include "BlockStore/Common/BlockBuffer.h"
#include "BlockStore/Common/BlockRequests.h"

class FileMetadataOperation;

namespace BlockStore {

/// {"metadata": the serialised change}.
AuxData MakeMetadataAuxData(const FileMetadataOperation& operation);
/// Allocated, data size 0, the change in its aux area (buffer size 0).
Block MakeMetadataBlock(const FileMetadataOperation& operation);
/// The request's last block is the metadata block (it has at least one).
bool IsMetadataOperation(const PutRequest* request);
/// AssertionFailedException "Empty blocks", "The metadata block should be
/// alone in a put request", "Only the metadata block can be empty".
void ValidatePutBlocks(const PutRequest* request);
/// The same checks but the one for an empty last block.
void ValidateTruncateBlocks(const TruncateRequest* request);
void CheckBlocks(const PutRequest* request, bool checkEmpty);

class OffsetToBlockUtils {
 public:
  /// The blocks that cover fileSize bytes, the last one possibly partial.
  /// FileStore::FileTooBigException "File size limit exceeded." past 32 bits.
  static uint32_t FileSizeToSizeInBlocks(uint64_t fileSize, uint64_t blockSize);
};

}  // namespace BlockStore
