#include "BlockStore/Pipeline/Prefetching/ObjectPrefetcher.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "Common/Profile/Profiler.h"

namespace BlockStore {

namespace {

uint32_t CeilDivide(uint64_t bytes, uint64_t blockSize) {
  if (blockSize == 0) {
    return 0;
  }
  return static_cast<uint32_t>(std::ceil(static_cast<float>(bytes) / static_cast<float>(blockSize)));
}

std::string ObjectText(const ExtendedObjectId& id) {
  std::ostringstream text;
  text << id;
  return text.str();
}

bool SameObject(const GetRequest& request, const ExtendedObjectId& id) {
  return request.id.objectId == id.objectId && request.id.snapshotId == id.snapshotId;
}

}  // namespace

ObjectPrefetcher::ObjectPrefetcher(const PrefetcherSettings& settings, const GetRequest& firstRead, bool memory)
    : Logger(memory ? "MemObjectPrefetcher" : "DataObjectPrefetcher"),
      settings_(settings),
      memory_(memory),
      objectId_(firstRead.id),
      name_("ObjectPrefetcher(" + ObjectText(objectId_) + ")"),
      blockSize_(BlockBuffer::BlockDataSize()) {
  UpdateBlockLimit(firstRead);
  uint16_t rampSteps = settings_.memoryRampSteps;
  uint32_t offset = 0;
  if (memory_) {
    SetHorizonBlocks(settings_.memoryPrefetchHorizonBytes);
  } else {
    SetHorizonBlocks(settings_.maxPrefetchHorizonBytes);
    rampSteps = settings_.dataRampSteps;
    offset = CeilDivide(settings_.memoryPrefetchHorizonBytes, blockSize_);
  }
  stream_ = std::make_unique<PrefetchStream>(this, BlockRange{firstRead.interval.first, firstRead.interval.end},
                                             rampSteps, offset, 0.0);
  ORVIK_LOG_TRACE(*this, "maxPrefetchBlockHorizon=" << maxPrefetchBlockHorizon_ << ", offset=" << offset);
}

void ObjectPrefetcher::SetHorizonBlocks(uint64_t bytes) { maxPrefetchBlockHorizon_ = CeilDivide(bytes, blockSize_); }

uint32_t ObjectPrefetcher::GetEffectiveHorizon() const {
  if (memory_ || outstandingReads_ != 0 || settings_.idleHorizonDivisor == 0) {
    return maxPrefetchBlockHorizon_;
  }
  return static_cast<uint32_t>(
      std::ceil(static_cast<float>(maxPrefetchBlockHorizon_) / static_cast<float>(settings_.idleHorizonDivisor)));
}

uint32_t ObjectPrefetcher::GetPrefetchLimit(uint32_t lastRequestedBlock, double seqFactor) {
  const auto ahead = static_cast<uint64_t>(static_cast<double>(GetEffectiveHorizon()) * seqFactor);
  return static_cast<uint32_t>(std::min<uint64_t>(blockLimit_, lastRequestedBlock + ahead));
}

void ObjectPrefetcher::UpdateBlockLimit(const GetRequest& request) {
  if (request.sizeInBlocks != 0) {
    blockLimit_ = request.sizeInBlocks - 1;
  }
}

Prefetcher::GetFinishedCallback ObjectPrefetcher::OnGet(const GetRequest& request,
                                                        const IoPrefetchContext& /*context*/) {
  ORVIK_PROFILE_FUNCTION();
  if (!SameObject(request, objectId_)) {
    return {};
  }
  UpdateBlockLimit(request);
  const BlockRange io{request.interval.first, request.interval.end};
  const BlockRange& window = stream_->Window();
  if (io.start > window.limit || io.start < window.start) {
    return {};
  }
  ++outstandingReads_;
  stream_->OnClientIo(io);
  const BlockRange prefetched = highestCompletedLimit_ >= stream_->Window().start
                                    ? BlockRange{stream_->Window().start, highestCompletedLimit_}
                                    : BlockRange{};
  if (memory_ && BlockStore::HasFlag(request, GetRequest::kMemoryCacheMiss) && DetectPageMiss(request, prefetched)) {
    return {};
  }
  return [self = shared_from_this(), prefetched](const GetRequest& finished, const std::vector<Block>& blocks) {
    self->OnGetFinished(finished, blocks, prefetched);
  };
}

void ObjectPrefetcher::OnGetFinished(const GetRequest& request, const std::vector<Block>& blocks,
                                     const BlockRange& prefetched) {
  if (!SameObject(request, objectId_)) {
    return;
  }
  --outstandingReads_;
  if (!memory_ && request.cacheBlocks != 0) {
    DetectPageMiss(request, prefetched);
  }
  stream_->RecordRead(request, blocks);
  if (!blocks.empty()) {
    blockLimit_ = std::max(blockLimit_, blocks.back().index + 1);
  }
}

bool ObjectPrefetcher::DetectPageMiss(const GetRequest& request, const BlockRange& prefetched) {
  if (!SameObject(request, objectId_) || prefetched.IsEmpty()) {
    return false;
  }
  const uint32_t first = request.interval.first;
  const uint32_t limit = request.interval.end;
  const bool inside = first >= prefetched.start && first < prefetched.limit;
  const bool before = first < prefetched.start && limit > prefetched.start;
  if (!inside && !before) {
    return false;
  }
  for (uint32_t block = first; block < limit; ++block) {
    if (outstandingBlocks_.count(block) != 0) {
      return false;
    }
  }
  // The prefetched blocks were read below the cache they were put in: they
  // were evicted, and the stream starts again.
  ORVIK_LOG_DEBUG(*this,
                  "Detected " << (BlockStore::HasFlag(request, GetRequest::kMemoryCacheMiss) ? "memcache " : "")
                              << "page miss within the prefetched interval, objectId(" << request.id.objectId
                              << "), prefetched(" << prefetched.start << ", " << prefetched.limit << "), requested("
                              << first << ", " << limit << "). Resetting object prefetcher stream...");
  ResetStream();
  return true;
}

void ObjectPrefetcher::ResetStream() {
  valid_ = false;
  PrefetchUsageStats current;
  current.productiveBlocks = stream_->GetProductiveBlocks();
  current.productiveBytes = stream_->GetProductiveBytes();
  current.unproductiveBlocks = stream_->GetUnproductiveBlocks();
  current.unproductiveBytes = stream_->GetUnproductiveBytes();
  accumulatedStats_ += current;
  stream_ = std::make_unique<PrefetchStream>(this, BlockRange{}, settings_.dataRampSteps, 0, 0.0);
  blockLimit_ = kUnknownLimit;
  highestCompletedLimit_ = 0;
}

std::vector<PrefetchRange> ObjectPrefetcher::GetNextPrefetchIos(uint32_t maxBlocks) {
  ORVIK_PROFILE_FUNCTION();
  const BlockRange range = stream_->GetNextPrefetchRange(maxBlocks);
  if (range.IsEmpty()) {
    return {};
  }
  stream_->OnPrefetchIssued(range);
  for (uint32_t block = range.start; block < range.limit; ++block) {
    outstandingBlocks_.insert(block);
  }
  return {PrefetchRange{objectId_, range.start, range.limit, memory_, false}};
}

void ObjectPrefetcher::OnPrefetchFinished(const PrefetchRange& range, PrefetchOutcome outcome) {
  ORVIK_PROFILE_FUNCTION();
  highestCompletedLimit_ = std::max(highestCompletedLimit_, range.limit);
  for (uint32_t block = range.start; block < range.limit; ++block) {
    outstandingBlocks_.erase(block);
  }
  if (outcome.memCacheBlocks + outcome.cacheBlocks > 0) {
    stream_->RecordPrefetch({range.start, range.limit}, outcome);
  }
}

Prefetcher::PutFinishedCallback ObjectPrefetcher::OnPut(const PutRequest& /*request*/) {
  return [self = shared_from_this()](const PutRequest& write) {
    if (self->objectId_.RefersTo(write.id.objectId) && !write.blocks.empty()) {
      self->blockLimit_ = std::max(self->blockLimit_, write.blocks.back().index + 1);
    }
  };
}

void ObjectPrefetcher::OnDelete(const FileId& id) {
  if (objectId_.RefersTo(id)) {
    blockLimit_ = 0;
  }
}

void ObjectPrefetcher::OnTruncate(const FileId& id, uint32_t sizeInBlocks) {
  if (objectId_.RefersTo(id)) {
    blockLimit_ = sizeInBlocks;
  }
}

void ObjectPrefetcher::SetPrefetchHorizon(const uint64_t& bytes) {
  if (memory_) {
    return;
  }
  settings_.maxPrefetchHorizonBytes = bytes;
  SetHorizonBlocks(bytes);
  ORVIK_LOG_DEBUG(*this, "Updated config maxPrefetchBlockHorizon=" << bytes);
}

PrefetchUsageStats ObjectPrefetcher::GetUsageStats() {
  PrefetchUsageStats stats = accumulatedStats_;
  stats.productiveBlocks += stream_->GetProductiveBlocks();
  stats.productiveBytes += stream_->GetProductiveBytes();
  stats.unproductiveBlocks += stream_->GetUnproductiveBlocks();
  stats.unproductiveBytes += stream_->GetUnproductiveBytes();
  stats.totalBytes = stats.productiveBytes + stats.unproductiveBytes;
  stats.totalBlocks = stats.productiveBlocks + stats.unproductiveBlocks;
  return stats;
}

uint64_t ObjectPrefetcher::CountPrefetchedBlocks(const GetRequest& request, const IoPrefetchContext& /*context*/) {
  if (!SameObject(request, objectId_)) {
    return 0;
  }
  return stream_->CountBlocksInWindow(request);
}

bool ObjectPrefetcher::AllBlocksOutstanding(const PrefetchRange& range) const {
  if (!(range.objectId == objectId_)) {
    return false;
  }
  for (uint32_t block = range.start; block < range.limit; ++block) {
    if (outstandingBlocks_.count(block) == 0) {
      return false;
    }
  }
  return true;
}

}  // namespace BlockStore
