// The truncation of one file through the data cache, one step for every
// reader: before it, the file's old size and bytes; after it, the new size.
// Its parts live in three stores (the page index, the stage below, the
// file's metadata) that no transaction spans, so the page index first
// records the truncation with the block it will write, in one commit. Then
// the stage below cuts the file (a failure there takes the record back: the
// file is as it was); then the new size becomes the file's, the cached pages
// past the new end go and the new last block (or, when the end falls on a
// block boundary, the metadata block carrying the size change) is written;
// only then does the record go. Every one of those steps may run twice, so a
// truncation a crash cut off after its record is carried out to its end
// when the cache opens again, and one that failed after the cut is carried
// out before the file is next written. Until the record goes, no upload of
// the file's pages from the new last block on is sent or takes effect: such
// a page would bring back bytes or a size the truncation removed.
#pragma once

#include <cstdint>

#include "BlockStore/CacheStore/CacheRecords.h"
#include "BlockStore/Common/BlockBuffer.h"
#include "BlockStore/Common/BlockRequests.h"
#include "BlockStore/Common/ObjectLockTable.h"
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
  /// What a recorded truncation must have reached before a caller goes on.
  enum class Reach : uint8_t {
    /// The cache and the file's size show it: enough for a read, which never
    /// goes past the size.
    Applied = 0,
    /// The stage below has cut the file too, and the record is gone: what a
    /// write, a truncation or a flush of the file needs.
    Done = 1,
  };

  /// Takes the params' block; their block is left with index 0xFFFFFFFF.
  CacheTruncateRequest(CacheBase* cache, CacheTruncateParams& params);

  CacheTruncateRequest(const CacheTruncateRequest&) = delete;
  CacheTruncateRequest& operator=(const CacheTruncateRequest&) = delete;

  /// Answers whether the new size became the file's size here (the cache
  /// has a file-node updater). A last block without data and without a
  /// "metadata" attribute fails with InvalidArgumentException "Truncated
  /// block has no meta update" before anything changes; an error of the
  /// stage below passes after the record was taken back. A failure after
  /// the stage below cut the file is tried once more; a second one passes,
  /// and the truncation stays recorded.
  bool AwaitExecute();

  uint32_t GetFirstRemovedBlock() const { return record_.firstRemovedBlock; }

  /// Carries the file's recorded truncation, when it has one, until it has
  /// reached `reach`. An error of the stage below passes only for Done (for
  /// Applied it is logged and the record stays); other errors pass. A
  /// truncation of a file that no longer exists is dropped with the file's
  /// pages.
  static void AwaitRecorded(CacheBase* cache, const FileId& objectId, Reach reach);
  /// The truncations the page index holds, into the cache's table; at open,
  /// before any upload.
  static void LoadRecorded(CacheBase* cache);
  /// Drops the file's record, when it has one: the file is deleted.
  static void Forget(CacheBase* cache, const FileId& objectId);
  /// Whether an upload of the page would undo a truncation under way: the
  /// file has one recorded and the page lies from its new last block on.
  static bool HoldsBack(CacheBase* cache, const FileId& objectId, uint32_t blockId);

 private:
  explicit CacheTruncateRequest(CacheBase* cache, const CacheRecords::TruncationRecord& record);

  void AwaitCarryOn(Reach reach);
  // Every step after the cut: the size, the pages, the block, the record.
  void Apply();
  bool CommitSize();
  void RemoveTruncatedPages();
  void WriteBlock();
  void ForwardTruncate();
  void Record();
  // The first block of the tail the truncation locks and changes.
  uint32_t FirstHeldBlock() const;
  ExtendedObjectId Xid() const;
  BlockInterval Tail() const;

  CacheBase* cache_;
  CacheRecords::TruncationRecord record_;
  // The block the record names, which the truncation writes; until
  // AwaitExecute has made it, the params' last block.
  Block block_;
  bool hasData_ = false;
  bool sizeCommitted_ = false;
  // The write-back's lock of the tail, from before the cut until the pages
  // past the new end are gone.
  AwaitableBlockRangeGuard backend_;
};

}  // namespace BlockStore
