// The sequential read stream that one object prefetcher follows inside an
// object, and the record of which prefetched blocks clients read afterwards.
#pragma once

#include <cstdint>
#include <vector>

#include "BlockStore/Pipeline/Prefetching/PrefetchTypes.h"

namespace BlockStore {

/// Block indices [start, limit); {0, 0} when empty.
struct BlockRange {
  uint32_t start = 0;
  uint32_t limit = 0;

  bool IsEmpty() const { return start == limit; }
  bool operator==(const BlockRange&) const = default;
};

/// One state per block from firstBlock on: 0 not prefetched (or needed no
/// fetch), 1 prefetched and not yet read, 2 prefetched and read.
class PrefetchUsage {
 public:
  PrefetchUsage(uint32_t firstBlock, uint32_t count) : firstBlock_(firstBlock), states_(count, 0) {}

  void Resize(uint32_t count) { states_.resize(count, 0); }
  void RecordPrefetch(const BlockRange& range, const PrefetchOutcome& outcome);
  /// Only reads the memory cache served nothing of count.
  void RecordRead(const GetRequest& request, const std::vector<Block>& blocks);
  uint32_t CountState(uint8_t state) const;

  uint32_t FirstBlock() const { return firstBlock_; }
  uint64_t ProductiveBytes() const { return productiveBytes_; }
  uint64_t UnproductiveBytes() const { return unproductiveBytes_; }
  const std::vector<uint8_t>& States() const { return states_; }

 private:
  uint32_t firstBlock_;
  uint64_t productiveBytes_ = 0;
  uint64_t unproductiveBytes_ = 0;
  std::vector<uint8_t> states_;
};

/// What a stream asks of the prefetcher that owns it.
class PrefetchStreamOwner {
 public:
  virtual ~PrefetchStreamOwner() = default;
  /// The last block that may be prefetched, inclusive.
  virtual uint32_t GetPrefetchLimit(uint32_t lastRequestedBlock, double seqFactor) = 0;
};

/// All block arithmetic is unsigned 32-bit. Touched only by the owner's actor.
class PrefetchStream {
 public:
  PrefetchStream(PrefetchStreamOwner* owner, BlockRange io, uint16_t rampSteps, uint32_t offset, double seqFactor);

  /// Takes an accepted client read into the stream.
  void OnClientIo(const BlockRange& io);
  /// At most maxBlocks blocks; the stream advances only in OnPrefetchIssued.
  BlockRange GetNextPrefetchRange(uint32_t maxBlocks);
  void OnPrefetchIssued(const BlockRange& range);
  void RecordPrefetch(const BlockRange& range, const PrefetchOutcome& outcome) {
    usage_.RecordPrefetch(range, outcome);
  }
  void RecordRead(const GetRequest& request, const std::vector<Block>& blocks) {
    usage_.RecordRead(request, blocks);
  }
  /// Blocks of the read between the last read and the last issued prefetch.
  uint32_t CountBlocksInWindow(const GetRequest& request) const;

  uint64_t GetProductiveBlocks() const { return usage_.CountState(2); }
  uint64_t GetProductiveBytes() const { return usage_.ProductiveBytes(); }
  uint64_t GetUnproductiveBlocks() const { return usage_.CountState(1); }
  uint64_t GetUnproductiveBytes() const { return usage_.UnproductiveBytes(); }

  /// The window: a read belongs when its first block lies in [start, limit].
  const BlockRange& Window() const { return blockRange_; }
  uint32_t LastRequestedBlock() const { return lastRequestedBlock_; }
  uint32_t NextPrefetchBlock() const { return nextPrefetchBlock_; }
  double SeqFactor() const { return seqFactor_; }

 private:
  PrefetchStreamOwner* owner_;
  uint32_t lastRequestedBlock_;
  uint32_t nextPrefetchBlock_;
  BlockRange blockRange_;
  double seqFactor_;
  uint16_t rampSteps_;
  uint32_t offset_;
  uint32_t ioCount_ = 0;
  PrefetchUsage usage_;
};

}  // namespace BlockStore
