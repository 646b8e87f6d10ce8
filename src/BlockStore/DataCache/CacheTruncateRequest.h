// The truncation of one file through the data cache. The cache must never
// keep a page past the new end once the truncation has gone down: the tail
// is locked on both sides while its pages go, the new last block (or, when
// the end falls on a block boundary, the metadata block carrying the size
// change) is written into the cache before the stage below is told, and the
// stage below is told last.
#pragma once

#include <cstdint>

#include "BlockStore/Common/BlockBuffer.h"
#include "BlockStore/Common/BlockRequests.h"
#include "Common/FileId/FileId.h"

namespace BlockStore {

class CacheBase;

/// The file truncated and its new last block.
struct CacheTruncateParams {
  FileId objectId;
  /// The block that holds the new end of file, with the data that remains
  /// in it, or without data when the end falls on its start.
  Block lastBlock;
};

/// Lives on the stack of one truncation. Cache actor only.
class CacheTruncateRequest {
 public:
  /// Takes the params' block; their block is left with index 0xFFFFFFFF.
  CacheTruncateRequest(CacheBase* cache, CacheTruncateParams& params);

  CacheTruncateRequest(const CacheTruncateRequest&) = delete;
  CacheTruncateRequest& operator=(const CacheTruncateRequest&) = delete;

  /// Every error of the locks, the page removal, the block write or the
  /// stage below passes unchanged; a last block without data and without a
  /// "metadata" attribute fails with InvalidArgumentException "Truncated
  /// block has no meta update" after the tail's pages are gone, and the
  /// stage below is then not told.
  void AwaitExecute();

  uint32_t GetFirstRemovedBlock() const { return firstRemovedBlock_; }

 private:
  void RemoveTruncatedPages();
  void WriteBlock(const Block& block);
  void WriteLastBlock();
  void WriteMetadataOperation();
  void ForwardTruncate();

  CacheBase* cache_;
  FileId objectId_;
  Block lastBlock_;
  bool hasData_;
  uint32_t firstRemovedBlock_;
};

}  // namespace BlockStore
