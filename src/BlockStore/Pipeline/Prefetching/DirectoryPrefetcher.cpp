#include "BlockStore/Pipeline/Prefetching/DirectoryPrefetcher.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "Common/Profile/Profiler.h"

namespace BlockStore {

namespace {

std::string ObjectText(const ExtendedObjectId& id) {
  std::ostringstream text;
  text << id;
  return text.str();
}

uint32_t BlocksPerFile(uint64_t bytes) {
  const uint64_t blockSize = BlockBuffer::BlockDataSize();
  if (blockSize == 0) {
    return 0;
  }
  return static_cast<uint32_t>(std::ceil(static_cast<float>(bytes) / static_cast<float>(blockSize)));
}

}  // namespace

DirectoryPrefetcher::DirectoryPrefetcher(const IoPrefetchContext& context, const PrefetcherSettings& settings,
                                         TimeSourcePtr time)
    : Logger("DirectoryPrefetcher"),
      directoryId_(context.directory),
      name_("DirectoryPrefetcher(" + ObjectText(directoryId_) + ")"),
      settings_(settings),
      time_(OrRealTime(std::move(time))),
      createdAt_(time_->SystemNow()),
      blocksPerFile_(BlocksPerFile(settings.directoryFileBytes)) {
  if (context.files != nullptr) {
    pendingFiles_.assign(context.files->begin(), context.files->end());
  }
}

DirectoryPrefetcher::FileRecord& DirectoryPrefetcher::GetFileRecord(const FileId& id) {
  auto found = files_.find(id);
  if (found == files_.end()) {
    found = files_.emplace(id, FileRecord(blocksPerFile_)).first;
  }
  return found->second;
}

Prefetcher::GetFinishedCallback DirectoryPrefetcher::OnGet(const GetRequest& request,
                                                           const IoPrefetchContext& context) {
  ORVIK_PROFILE_FUNCTION();
  if (context.directory.IsNil() || !(context.directory == directoryId_)) {
    return {};
  }
  ORVIK_LOG_TRACE(*this, "IO | objectId=" << request.id.objectId << ", directoryId=" << directoryId_ << ", ioStart="
                                          << request.interval.first << ", ioLimit=" << request.interval.end);
  FileRecord& record = GetFileRecord(request.id.objectId);
  if (!record.lastAccess) {
    ++filesAccessed_;
  }
  record.lastAccess = time_->SystemNow();

  const uint32_t minimum = settings_.directoryMinAccessedFiles;
  const bool enough = filesAccessed_ >= minimum;
  const uint32_t extra = enough ? filesAccessed_ - minimum : 0;
  const double scale = (enough ? extra + 1.0 : 1.0) * settings_.directoryScaleFactor;
  const uint32_t files =
      scale > 1.0 ? settings_.directoryMaxFiles : static_cast<uint32_t>(settings_.directoryMaxFiles * scale);
  maxPrefetch_ = extra + files;

  const FileId file = request.id.objectId;
  return [self = shared_from_this(), file](const GetRequest& finished, const std::vector<Block>& blocks) {
    self->GetFileRecord(file).usage.RecordRead(finished, blocks);
  };
}

void DirectoryPrefetcher::ExpireIdleFiles() {
  const Clock::time_point now = time_->SystemNow();
  const auto timeout = std::chrono::milliseconds(settings_.inactiveTimeoutMs);
  if (now - createdAt_ <= timeout) {
    return;
  }
  for (auto& [id, record] : files_) {
    if (record.lastAccess && now - *record.lastAccess > timeout) {
      record.lastAccess.reset();
      --filesAccessed_;
    }
  }
}

std::vector<PrefetchRange> DirectoryPrefetcher::GetNextPrefetchIos(uint32_t maxBlocks) {
  ORVIK_PROFILE_FUNCTION();
  ExpireIdleFiles();
  std::vector<PrefetchRange> result;
  if (filesAccessed_ < settings_.directoryMinAccessedFiles || prefetchedObjects_ >= maxPrefetch_) {
    ORVIK_LOG_TRACE(*this, "GetNextPrefetchIos skip | directoryId=" << directoryId_
                                                                    << ", filesAccessed=" << filesAccessed_
                                                                    << ", prefetchedObjects=" << prefetchedObjects_);
    return result;
  }
  ORVIK_LOG_TRACE(*this, "GetNextPrefetchIos | directoryId=" << directoryId_ << ", filesAccessed=" << filesAccessed_
                                                             << ", filesToPrefetch=" << pendingFiles_.size()
                                                             << ", maxPrefetch=" << maxPrefetch_
                                                             << ", prefetchedObjects=" << prefetchedObjects_);
  while (!pendingFiles_.empty() && prefetchedObjects_ < maxPrefetch_) {
    const FileId file = pendingFiles_.front();
    FileRecord& record = GetFileRecord(file);
    // A file a client reads now is its own object prefetcher's.
    if (!record.deleted && !record.lastAccess) {
      if (record.nextBlock == 0) {
        ++prefetchedObjects_;
      }
      while (record.nextBlock < blocksPerFile_) {
        result.push_back(PrefetchRange{ExtendedObjectId(file, directoryId_.snapshotId), record.nextBlock,
                                       record.nextBlock + 1, false, false});
        ++record.nextBlock;
        if (result.size() >= maxBlocks) {
          return result;
        }
      }
    }
    pendingFiles_.pop_front();
  }
  return result;
}

void DirectoryPrefetcher::OnDelete(const FileId& id) {
  const auto found = files_.find(id);
  if (found != files_.end()) {
    found->second.deleted = true;
  }
}

void DirectoryPrefetcher::OnPrefetchFinished(const PrefetchRange& range, PrefetchOutcome outcome) {
  FileRecord& record = GetFileRecord(range.objectId.objectId);
  record.prefetchedRanges.push_back({range.start, range.limit});
  record.usage.RecordPrefetch({range.start, range.limit}, outcome);
}

PrefetchUsageStats DirectoryPrefetcher::GetUsageStats() {
  PrefetchUsageStats stats;
  for (const FileId& file : pendingFiles_) {
    const FileRecord& record = GetFileRecord(file);
    stats.productiveBlocks += record.usage.CountState(2);
    stats.productiveBytes += record.usage.ProductiveBytes();
    stats.unproductiveBlocks += record.usage.CountState(1);
    stats.unproductiveBytes += record.usage.UnproductiveBytes();
  }
  stats.totalBytes = stats.productiveBytes + stats.unproductiveBytes;
  stats.totalBlocks = stats.productiveBlocks + stats.unproductiveBlocks;
  return stats;
}

uint64_t DirectoryPrefetcher::CountPrefetchedBlocks(const GetRequest& request, const IoPrefetchContext& context) {
  if (!(context.directory == directoryId_)) {
    return 0;
  }
  const auto found = files_.find(request.id.objectId);
  if (found == files_.end()) {
    return 0;
  }
  uint64_t count = 0;
  for (const BlockRange& range : found->second.prefetchedRanges) {
    const uint32_t start = std::max(range.start, request.interval.first);
    const uint32_t limit = std::min(range.limit, request.interval.end);
    if (limit > start) {
      count += limit - start;
    }
  }
  return count;
}

}  // namespace BlockStore
