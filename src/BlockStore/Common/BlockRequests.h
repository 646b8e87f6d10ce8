// The requests that travel down the chain of block stages (file store,
// memory cache, compressor, crypto store, data cache, log store) and the
// interface every stage serves. Requests are owned by the caller for the
// length of the awaited call; stages read them and fill their result
// members.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "BlockStore/Common/BlockBuffer.h"
#include "Common/BasicTypes/Version.h"
#include "Common/FileId/FileId.h"
#include "Platform/SecureString.h"

namespace BlockStore {

/// Block indices {first, end}, end excluded.
template <typename T>
struct Interval {
  T first = 0;
  T end = 0;

  T Size() const { return end > first ? end - first : 0; }
  bool IsEmpty() const { return end <= first; }
  friend bool operator==(const Interval&, const Interval&) = default;
};

using BlockInterval = Interval<unsigned int>;

/// The version a backend recorded for one block.
struct BlockVersion {
  uint32_t blockIndex = 0;
  Version version;

  friend bool operator==(const BlockVersion&, const BlockVersion&) = default;
};

/// The data cache's time of the page that holds a block's bytes: the page
/// takes a later one with every write of the block.
struct BlockPageTime {
  uint32_t blockIndex = 0;
  uint64_t pageTime = 0;

  friend bool operator==(const BlockPageTime&, const BlockPageTime&) = default;
};

/// Keeps in `latest` the later of its page time for `block` and `pageTime`.
inline void KeepLaterPageTime(std::map<uint32_t, uint64_t>& latest, uint32_t block, uint64_t pageTime) {
  uint64_t& kept = latest[block];
  if (kept < pageTime) {
    kept = pageTime;
  }
}

/// A read of a block interval of one object. Copying copies every member.
struct GetRequest {
  /// Set by the file store on its reads of partial boundary blocks for a
  /// write.
  static constexpr uint32_t kPartialBlockForWrite = 0x01;
  /// Set on every prefetch request; the log store reads those without
  /// object-store retries.
  static constexpr uint32_t kPrefetchRead = 0x02;
  static constexpr uint32_t kFetchOnly = 0x04;
  static constexpr uint32_t kPin = 0x08;
  /// Handed on to the block reader's second read option.
  static constexpr uint32_t kReaderOption = 0x10;
  static constexpr uint32_t kPrefetch = 0x20;
  static constexpr uint32_t kMemoryCacheMiss = 0x40;
  /// The file's content lies outside the kelsum's storage (an external
  /// file): its blocks arrive plain, without vector and tag, and are taken
  /// as they are. Without it such a block is refused under a key.
  static constexpr uint32_t kPlainContent = 0x80;

  ExtendedObjectId id;
  /// No block at or past `interval.end` is read.
  BlockInterval interval;
  /// Blocks to read from `interval.first`; 0 means up to `interval.end`.
  uint32_t blockCount = 0;
  uint32_t flags = 0;
  /// The object's size in blocks; 0 when not known.
  uint32_t sizeInBlocks = 0;
  SecureString key;
  /// One per delivered block; 1 = served from the memory cache.
  std::vector<uint8_t> blockSources;
  /// Data sizes of the blocks served from the memory cache.
  std::vector<uint64_t> blockSizes;
  uint64_t memCacheBlocks = 0;
  uint64_t memCacheBytes = 0;
  uint64_t cacheBlocks = 0;
  uint64_t cacheBytes = 0;
  bool pinned = false;
  /// The versions of the blocks read, appended by the log store.
  std::vector<BlockVersion> blockVersions;
};

/// A write of blocks of one object.
struct PutRequest {
  static constexpr uint32_t kNoRetries = 0x01;
  static constexpr uint32_t kPin = 0x02;

  ExtendedObjectId id;
  uint32_t flags = 0;
  SecureString key;
  /// In file order; a metadata block (index 0xFFFFFFFE) is the last and,
  /// when present, the only one.
  std::vector<Block> blocks;
  /// Filled by the backend with the version it gave each written block.
  std::vector<BlockVersion> blockVersions;
  /// Where a data cache is in the way: filled by it with the time of the
  /// page each written block went to, and set by its write-back to the time
  /// of the page the blocks it sends were read from. Empty elsewhere.
  std::vector<BlockPageTime> pageTimes;
  bool pinned = false;
};

/// The same members as a put; its first block is the block at the new end
/// of the object, with data when the end falls inside that block.
struct TruncateRequest : PutRequest {
  /// Set by the stage that made the new size the file's size together with
  /// the rest of the truncation (the data cache); the caller then does not.
  bool sizeCommitted = false;
};

/// Block ids whose recorded versions the log store fills in.
struct BlockVersionRequest {
  FileId id;
  std::vector<BlockVersion> entries;
};

/// The block-store stage interface; every stage serves it and reaches the
/// next one down through an awaited call.
class BlockStoreBase {
 public:
  virtual ~BlockStoreBase() = default;

  virtual void Put(PutRequest* request) = 0;
  /// The blocks of the requested interval, in block order.
  virtual std::vector<Block> Get(GetRequest* request) = 0;
  virtual void Truncate(TruncateRequest* request) = 0;
  virtual void Delete(const FileId& id) = 0;
  virtual void FlushAll() = 0;
  virtual void Flush(const VecINodeIds& ids) = 0;
};

/// The log store's auxiliary interface.
class BlockStoreAux {
 public:
  virtual ~BlockStoreAux() = default;

  /// Overwrites each entry's version with the one recorded in the layout.
  virtual void GetBlockVersions(BlockVersionRequest* request) = 0;
};

}  // namespace BlockStore
