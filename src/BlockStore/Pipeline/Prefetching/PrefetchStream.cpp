#include "BlockStore/Pipeline/Prefetching/PrefetchStream.h"

#include <algorithm>

namespace BlockStore {

namespace {

uint32_t LastBlockOf(uint32_t limit) { return (limit == 0 ? 1 : limit) - 1; }

}  // namespace

void PrefetchUsage::RecordPrefetch(const BlockRange& range, const PrefetchOutcome& outcome) {
  for (size_t i = 0; i < outcome.blockSources.size(); ++i) {
    const uint32_t position = range.start - firstBlock_ + static_cast<uint32_t>(i);
    if (position >= states_.size()) {
      break;
    }
    states_[position] = outcome.blockSources[i] != 0 ? 0 : 1;
  }
  unproductiveBytes_ += outcome.cacheBytes;
}

void PrefetchUsage::RecordRead(const GetRequest& request, const std::vector<Block>& blocks) {
  if (!request.blockSizes.empty()) {
    return;
  }
  for (size_t i = 0; i < blocks.size(); ++i) {
    const uint32_t position = request.interval.first - firstBlock_ + static_cast<uint32_t>(i);
    if (position >= states_.size()) {
      break;
    }
    if (states_[position] == 1) {
      states_[position] = 2;
      const uint64_t size = blocks[i].buffer.Size();
      productiveBytes_ += size;
      unproductiveBytes_ -= std::min(size, unproductiveBytes_);
    }
  }
}

uint32_t PrefetchUsage::CountState(uint8_t state) const {
  return static_cast<uint32_t>(std::count(states_.begin(), states_.end(), state));
}

PrefetchStream::PrefetchStream(PrefetchStreamOwner* owner, BlockRange io, uint16_t rampSteps, uint32_t offset,
                               double seqFactor)
    : owner_(owner),
      lastRequestedBlock_(LastBlockOf(io.limit)),
      nextPrefetchBlock_(io.limit),
      blockRange_{io.start, io.limit + offset},
      seqFactor_(seqFactor),
      rampSteps_(rampSteps),
      offset_(offset),
      usage_(io.start, io.limit - io.start) {}

void PrefetchStream::OnClientIo(const BlockRange& io) {
  const uint32_t end = io.limit + offset_;
  if (blockRange_.limit < end) {
    blockRange_.limit = end;
    usage_.Resize(end - blockRange_.start);
  }
  // Prefetching never hands out a block below the end of the latest read.
  nextPrefetchBlock_ = std::max(nextPrefetchBlock_, end);
  ++ioCount_;
  if (ioCount_ > 1) {
    seqFactor_ = rampSteps_ == 0 ? 1.0 : std::min(1.0, seqFactor_ + 1.0 / rampSteps_);
  }
  lastRequestedBlock_ = LastBlockOf(io.limit);
}

BlockRange PrefetchStream::GetNextPrefetchRange(uint32_t maxBlocks) {
  const uint32_t prefetchLimit = owner_->GetPrefetchLimit(lastRequestedBlock_, seqFactor_);
  // In 64 bits: a limit of all ones plus one must not wrap to 0.
  const uint64_t limit = std::min<uint64_t>(static_cast<uint64_t>(prefetchLimit) + 1,
                                            static_cast<uint64_t>(nextPrefetchBlock_) + maxBlocks);
  if (nextPrefetchBlock_ < limit) {
    return {nextPrefetchBlock_, static_cast<uint32_t>(limit)};
  }
  return {};
}

void PrefetchStream::OnPrefetchIssued(const BlockRange& range) {
  nextPrefetchBlock_ = std::max(nextPrefetchBlock_, range.limit);
  if (blockRange_.limit < nextPrefetchBlock_) {
    blockRange_.limit = nextPrefetchBlock_;
    usage_.Resize(nextPrefetchBlock_ - blockRange_.start);
  }
}

uint32_t PrefetchStream::CountBlocksInWindow(const GetRequest& request) const {
  const uint32_t lo = std::max(offset_ + lastRequestedBlock_, request.interval.first);
  const uint32_t hi = std::min(nextPrefetchBlock_ - 1, request.interval.end);
  return hi > lo ? hi - lo : 0;
}

}  // namespace BlockStore
