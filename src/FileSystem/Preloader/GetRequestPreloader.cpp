/*
 * Brings file contents into the data cache one block per request. A turn in DoIssueIo sends a
 * waiting retry, closes an entry that needs no blocks, or requests the current file's next block;
 * the controller later reports through OnFetched or OnFetchFailed. Both lower the outstanding
 * count raised at sending and end in CheckCompletion. An entry's nextBlock counts blocks sent and
 * completedBlocks those that arrived, so the walk can move on while blocks are in flight.
 * MetadataPinPreloader puts a metadata step in front, tracked by the entry's phase.
 */
#include "FileSystem/Preloader/GetRequestPreloader.h"

#include <algorithm>
#include <utility>

#include "BlockStore/Common/BlockRequests.h"
#include "FileSystem/Preloader/PreloaderEntryIterator.h"
#include "FileSystem/Preloader/SimPreloader.h"
#include "KeyStore/Common/TupleRange.h"

namespace {

// A request covers a single block, so the object and the first block are enough to match it. The
// comparison is by value because a retry holds its own copy of the failed request.
bool SameBlock(const BlockStore::GetRequest& left, const BlockStore::GetRequest& right) {
  return left.id.objectId == right.id.objectId && left.interval.first == right.interval.first;
}

}  // namespace

GetRequestPreloader::GetRequestPreloader(const Params& params) : Preloader(params) {}

GetRequestPreloader::~GetRequestPreloader() = default;

// A retry stays in the list while it is in flight again, so a non-empty list does not mean that
// one is waiting.
bool GetRequestPreloader::HasWaitingRetry() const {
  return std::any_of(retries_.begin(), retries_.end(), [](const Retry& retry) { return !retry.inFlight; });
}

void GetRequestPreloader::DoIssueIo() {
  // A waiting retry goes out whatever the current entry is, so that a turn
  // reported as taken always sends a request.
  if (HasWaitingRetry()) {
    FetchAsync();
    return;
  }
  const std::shared_ptr<EntryPreload>& file = currentFile_;
  if (file->entry.type != FsEntry::Type::File) {
    iterator_->OnFileDone(*file);
    return;
  }
  if (file->blockCount == 0) {
    FinishEmptyFile(file, "Preloading empty file ");
    return;
  }
  FetchAsync();
}

void GetRequestPreloader::FinishEmptyFile(const std::shared_ptr<EntryPreload>& file, const char* what) {
  MarkEntryPreloadDone(*file);
  if (iterator_ != nullptr) {
    iterator_->OnFileDone(*file);
  }
  totalFiles_ += 1;
  ORVIK_LOG_DEBUG(logger_, what << file->entry.name << " completed.");
}

void GetRequestPreloader::FetchAsync() {
  outstandingFetches_ += 1;
  std::shared_ptr<BlockStore::GetRequest> request;
  std::shared_ptr<EntryPreload> file;
  auto waiting = std::find_if(retries_.begin(), retries_.end(), [](const Retry& retry) { return !retry.inFlight; });
  // The entry is only marked, not removed: OnFetched erases it on success, and OnFetchFailed sets
  // it back to waiting.
  if (waiting != retries_.end()) {
    waiting->inFlight = true;
    request = waiting->request;
    file = waiting->file;
  } else {
    file = currentFile_;
    request = std::make_shared<BlockStore::GetRequest>();
    request->id = BlockStore::ExtendedObjectId(file->entry.fileId, file->entry.snapshotId);
    request->interval.first = file->nextBlock;
    // The interval is half-open. A file of 3 blocks yields [0,1), [1,2) and [2,3); nextBlock is
    // then 3 and nothing new is left to send.
    request->interval.end = file->nextBlock + 1;
    request->key = file->key;
    request->flags = BlockStore::GetRequest::kPrefetchRead | BlockStore::GetRequest::kFetchOnly;
    // Must follow the assignment above: the kinds add their flag with |=, and a later plain
    // assignment would wipe it.
    SetRequestFlags(*request);
    file->nextBlock += 1;
  }
  // The callbacks share ownership of the file, which may no longer be the current one when they
  // run. The preloader is captured as a bare pointer and must still exist then.
  controller_->FetchAsync(
      request, [this, file](const std::shared_ptr<BlockStore::GetRequest>& done) { OnFetched(file, *done); },
      [this, file](const std::shared_ptr<BlockStore::GetRequest>& failed) { OnFetchFailed(file, failed); });
}

void GetRequestPreloader::OnFetched(const std::shared_ptr<EntryPreload>& file,
                                    const BlockStore::GetRequest& request) {
  outstandingFetches_ -= 1;
  totalFetches_ += 1;
  auto retry = std::find_if(retries_.begin(), retries_.end(), [&request](const Retry& candidate) {
    return candidate.inFlight && SameBlock(*candidate.request, request);
  });
  // Erased before CheckCompletion, because HasPendingWork counts a listed retry as pending work.
  if (retry != retries_.end()) {
    retries_.erase(retry);
  }
  totalBytes_ += request.memCacheBytes + request.cacheBytes;
  file->completedBlocks += 1;
  // The file is done when its last block arrives, in whatever order. If block 1 of 3 fails, the
  // count stays at 2 until the retry succeeds.
  if (file->completedBlocks == file->blockCount) {
    if (iterator_ != nullptr) {
      iterator_->OnFileDone(*file);
    }
    totalFiles_ += 1;
    ORVIK_LOG_DEBUG(logger_, "Preloading " << file->entry.name << " completed.");
  }
  CheckCompletion();
}

void GetRequestPreloader::OnFetchFailed(const std::shared_ptr<EntryPreload>& file,
                                        const std::shared_ptr<BlockStore::GetRequest>& request) {
  outstandingFetches_ -= 1;
  auto retry = std::find_if(retries_.begin(), retries_.end(), [&request](const Retry& candidate) {
    return candidate.inFlight && SameBlock(*candidate.request, *request);
  });
  // A first failure adds a waiting copy; a repeated one flips the existing entry back, so the
  // block is not listed twice. The file's counters stay untouched, as the block was sent but has
  // not arrived.
  if (retry == retries_.end()) {
    retries_.push_back(Retry{std::make_shared<BlockStore::GetRequest>(*request), file, false});
  } else {
    retry->inFlight = false;
  }
  CheckCompletion();
}

void GetRequestPreloader::OnDeactivated() { retries_.clear(); }

bool GetRequestPreloader::HasPendingWork() {
  if (outstandingFetches_ != 0) {
    return true;
  }
  if (iterator_ != nullptr && (iterator_->GetOutstandingReadDirs() != 0 || iterator_->HasPendingEntries())) {
    return true;
  }
  if (!retries_.empty()) {
    return true;
  }
  // Asked only after requests, directory reads and retries, which count as pending even in these
  // end states.
  if (state_ == PreloaderState::Completed || state_ == PreloaderState::Aborted) {
    return false;
  }
  return currentFile_->completedBlocks != currentFile_->blockCount;
}

bool GetRequestPreloader::ShouldSkipEntry(const FsEntry& /*entry*/) { return false; }

// Done means that every block was sent, not that it arrived. A waiting retry, even one of an
// earlier file, holds the walk back.
bool GetRequestPreloader::IsCurrentFileDone() {
  if (HasWaitingRetry()) {
    return false;
  }
  return currentFile_->nextBlock >= currentFile_->blockCount;
}

std::unique_ptr<PreloaderEntryIteratorBase> GetRequestPreloader::CreateEntryIterator(PreloadEntry&& root,
                                                                                     ActorRef fileSystem) {
  return PreloaderEntryIterator::Create(root, root.key, std::move(fileSystem), blockSize_, this);
}

void PinPreloader::SetRequestFlags(BlockStore::GetRequest& request) {
  request.flags |= BlockStore::GetRequest::kPin;
}

void PreHydrationPreloader::SetRequestFlags(BlockStore::GetRequest& request) {
  request.flags |= BlockStore::GetRequest::kReaderOption;
}

// ---- Metadata pins ------------------------------------------------------------------------------

MetadataPinPreloader::MetadataPinPreloader(const Params& params, const NodeKvHelper* kvHelper)
    : PinPreloader(params), kvHelper_(kvHelper) {}

MetadataPinPreloader::~MetadataPinPreloader() = default;

void MetadataPinPreloader::Reset() {
  ORVIK_LOG_INFO(logger_, "Preloading for " << entry_.name << " reset with type " << PreloadTypeToString(GetType()));
  iterator_ = PreloaderEntryIterator::Create(PreloadEntry{entry_, path_, SecureString()}, SecureString(),
                                             fileSystem_, blockSize_, this);
  // The new walk visits the same tree again, so old retries are dropped. The outstanding count is
  // kept, since callbacks still in flight will lower it.
  retries_.clear();
  auto placeholder = std::make_shared<EntryPreload>();
  // In the data phase DoIssueIo does not try to pin metadata for the placeholder, which stands for
  // no real entry.
  placeholder->phase = EntryPreload::kPhaseData;
  currentFile_ = std::move(placeholder);
}

// While the ranges are being pinned nothing else is sent, retries included.
bool MetadataPinPreloader::CanIssueIo() {
  return PinPreloader::CanIssueIo() && currentFile_->phase != EntryPreload::kPhaseMetadataInFlight;
}

void MetadataPinPreloader::DoIssueIo() {
  switch (currentFile_->phase) {
    case EntryPreload::kPhaseData:
      GetRequestPreloader::DoIssueIo();
      return;
    case EntryPreload::kPhaseMetadataInFlight:
      return;
    default:
      break;
  }
  std::shared_ptr<EntryPreload> file = currentFile_;
  std::vector<TupleRange> ranges = MakeEntryMetadataRanges(*kvHelper_, file->entry);
  outstandingFetches_ += 1;
  // Set before the call, so that another turn cannot pin the same ranges a second time.
  file->phase = EntryPreload::kPhaseMetadataInFlight;
  controller_->PinRanges(
      ranges,
      [this, file] {
        outstandingFetches_ -= 1;
        file->phase = EntryPreload::kPhaseData;
        if (file->entry.type == FsEntry::Type::Link) {
          // Marks all blocks of a link as sent, so none is requested: its metadata is all that
          // gets pinned.
          file->nextBlock = file->blockCount;
        }
        if (file->entry.type != FsEntry::Type::File) {
          if (iterator_ != nullptr) {
            iterator_->OnFileDone(*file);
          }
        } else if (file->completedBlocks == file->blockCount) {
          // A file with 0 blocks ends here, as 0 of 0 are complete; one with blocks goes on
          // through the data phase in later turns.
          FinishEmptyFile(file, "Preloading empty file ");
        }
        CheckCompletion();
      },
      [this, file] {
        outstandingFetches_ -= 1;
        // Back to the start phase: the entry stays current and the next turn pins its ranges
        // again.
        file->phase = EntryPreload::kPhaseMetadata;
        CheckCompletion();
      });
}

bool MetadataPinPreloader::HasPendingWork() {
  if (outstandingFetches_ != 0) {
    return true;
  }
  if (iterator_ != nullptr && (iterator_->GetOutstandingReadDirs() != 0 || iterator_->HasPendingEntries())) {
    return true;
  }
  // A failed block of an earlier file still waits: finishing now would leave
  // it unpinned.
  if (!retries_.empty()) {
    return true;
  }
  if (state_ == PreloaderState::Completed || state_ == PreloaderState::Aborted) {
    return false;
  }
  // Without this an empty file would pass as finished, 0 of 0 blocks, before its metadata is
  // pinned.
  if (currentFile_->phase != EntryPreload::kPhaseData) {
    return true;
  }
  return currentFile_->completedBlocks != currentFile_->blockCount;
}

bool MetadataPinPreloader::IsCurrentFileDone() {
  return currentFile_->phase == EntryPreload::kPhaseData && GetRequestPreloader::IsCurrentFileDone();
}
