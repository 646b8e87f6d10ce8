/*
 * Supplies the work step, the done test and the pending-work test for preloaders that fetch
 * nothing. Each work step acts on currentFile_, and an entry counts as done once nextBlock has
 * reached blockCount. The simulation finishes an entry within the step, while the unpinning kinds
 * call the controller and settle outstandingFetches_ in callbacks that end with CheckCompletion.
 * Metadata unpinning adds a phase in front, so an entry's key ranges are released before its data.
 */
#include "FileSystem/Preloader/SimPreloader.h"

#include <algorithm>
#include <utility>

#include "BlockStore/Common/MetadataOperationUtils.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "FileSystem/Preloader/PreloaderEntryIterator.h"
#include "KeyStore/Common/TupleRange.h"
#include "Metadata/KvHelpers/NodeKvHelper.h"

void MarkEntryPreloadDone(EntryPreload& file) {
  // Both fields are needed, as the metadata unpin tests the phase besides the blocks. With 3
  // blocks, nextBlock becomes 3 and 3 >= 3 ends the entry.
  file.phase = EntryPreload::kPhaseData;
  file.nextBlock = file.blockCount;
}

std::vector<TupleRange> MakeEntryMetadataRanges(const NodeKvHelper& kvHelper, const FsEntry& entry) {
  std::vector<TupleRange> ranges;
  const MutableBufferPair own = kvHelper.MakeNodeRange(entry.fileId);
  ranges.emplace_back(own.first.GetRange(), own.second.GetRange());
  if (entry.type == FsEntry::Type::Dir) {
    // A directory's entries are kept under the link it is reached through,
    // which the newest format gives an id of its own; the cache knows the
    // range by that id only.
    const MutableBufferPair children =
        kvHelper.MakeChildrenRange(entry.linkId.IsNil() ? entry.fileId : FileId(entry.linkId));
    ranges.emplace_back(children.first.GetRange(), children.second.GetRange());
  }
  return ranges;
}

// ---- Simulation -------------------------------------------------------------------------------

SimPreloader::SimPreloader(const Params& params, std::vector<FsEntry> entries)
    : Preloader(params), entries_(std::move(entries)) {}

SimPreloader::~SimPreloader() = default;

void SimPreloader::Start() {
  Preloader::Start();
  // Drops the root that the iterator queued when it was built; otherwise the root would be walked
  // besides the listed entries.
  iterator_->Clear();
  for (const FsEntry& entry : entries_) {
    iterator_->AddEntry(entry);
  }
}

uint32_t SimPreloader::CalculateBlocks(uint64_t size) const {
  // The block pipeline's own count: one past the last block's index refused
  // beyond 32 bits rather than wrapped to nothing.
  return BlockStore::OffsetToBlockUtils::FileSizeToSizeInBlocks(size, blockSize_);
}

void SimPreloader::DoIssueIo() {
  EntryPreload& file = *currentFile_;
  if (file.entry.type != FsEntry::Type::Dir) {
    // Computed before any total is raised, so a size that is refused leaves the totals unchanged.
    // A 10 MiB file at 4 MiB blocks adds 1 file, 10 MiB and 3 fetches.
    const uint32_t blocks = CalculateBlocks(file.entry.size);
    totalFiles_ += 1;
    totalBytes_ += file.entry.size;
    totalFetches_ += blocks;
  }
  MarkEntryPreloadDone(file);
}

bool SimPreloader::HasPendingWork() { return iterator_ != nullptr && iterator_->HasPendingEntries(); }

bool SimPreloader::ShouldSkipEntry(const FsEntry& /*entry*/) { return false; }

bool SimPreloader::IsCurrentFileDone() { return currentFile_->nextBlock >= currentFile_->blockCount; }

std::unique_ptr<PreloaderEntryIteratorBase> SimPreloader::CreateEntryIterator(PreloadEntry&& root,
                                                                              ActorRef fileSystem) {
  return PreloaderEntryIterator::Create(root, root.key, std::move(fileSystem), blockSize_, this);
}

// ---- Unpinning --------------------------------------------------------------------------------

UnpinPreloader::UnpinPreloader(const Params& params, std::vector<FileId> pinnedRootIds)
    : Preloader(params), pinnedRootIds_(std::move(pinnedRootIds)) {}

UnpinPreloader::~UnpinPreloader() = default;

void UnpinPreloader::UnpinAsync() {
  // The callback holds its own reference, because the walk may move currentFile_ on before the
  // unpin is answered.
  std::shared_ptr<EntryPreload> file = currentFile_;
  // Raised before the call, so that a callback run within it could not take the count below zero.
  outstandingFetches_ += 1;
  controller_->UnpinAsync(file->entry.fileId, [this, file] {
    // Lowered before CheckCompletion, since HasPendingWork reports work for as long as the count
    // is not zero.
    outstandingFetches_ -= 1;
    totalFiles_ += 1;
    CheckCompletion();
  });
  MarkEntryPreloadDone(*file);
}

void UnpinPreloader::DoIssueIo() { UnpinAsync(); }

bool UnpinPreloader::HasPendingWork() {
  if (currentFile_->nextBlock < currentFile_->blockCount || outstandingFetches_ != 0) {
    return true;
  }
  if (iterator_ == nullptr) {
    return false;
  }
  // The version-3 walk takes a directory off the queue before reading it, so pending entries alone
  // could look finished while a listing is still awaited.
  return iterator_->GetOutstandingReadDirs() != 0 || iterator_->HasPendingEntries();
}

bool UnpinPreloader::ShouldSkipEntry(const FsEntry& entry) {
  // For a pinned directory the iterator drops the entry unread, which keeps the pins of everything
  // below it as well.
  return std::any_of(pinnedRootIds_.begin(), pinnedRootIds_.end(),
                     [&entry](const FileId& id) { return id == entry.fileId; });
}

bool UnpinPreloader::IsCurrentFileDone() { return currentFile_->nextBlock >= currentFile_->blockCount; }

std::unique_ptr<PreloaderEntryIteratorBase> UnpinPreloader::CreateEntryIterator(PreloadEntry&& root,
                                                                                ActorRef fileSystem) {
  return PreloaderEntryIterator::Create(root, root.key, std::move(fileSystem), blockSize_, this);
}

MetadataUnpinPreloader::MetadataUnpinPreloader(const Params& params, std::vector<FileId> pinnedRootIds,
                                               const NodeKvHelper* kvHelper)
    : UnpinPreloader(params, std::move(pinnedRootIds)), kvHelper_(kvHelper) {}

MetadataUnpinPreloader::~MetadataUnpinPreloader() = default;

bool MetadataUnpinPreloader::CanIssueIo() {
  return UnpinPreloader::CanIssueIo() && currentFile_->phase != EntryPreload::kPhaseMetadataInFlight;
}

void MetadataUnpinPreloader::DoIssueIo() {
  switch (currentFile_->phase) {
    case EntryPreload::kPhaseData:
      UnpinAsync();
      return;
    case EntryPreload::kPhaseMetadataInFlight:
      return;
    default:
      break;
  }
  std::vector<TupleRange> ranges = MakeEntryMetadataRanges(*kvHelper_, currentFile_->entry);
  // The count and the phase are set before the call, so a callback run within it would not have
  // its own phase overwritten.
  outstandingFetches_ += 1;
  // The file cannot change while its unpin is in flight: the walk does not
  // move on before the phase leaves 1.
  currentFile_->phase = EntryPreload::kPhaseMetadataInFlight;
  controller_->UnpinRanges(
      ranges,
      [this] {
        outstandingFetches_ -= 1;
        currentFile_->phase = EntryPreload::kPhaseData;
        // A link gets no data unpin; releasing its metadata completes it.
        if (currentFile_->entry.type == FsEntry::Type::Link) {
          currentFile_->nextBlock = currentFile_->blockCount;
        }
        CheckCompletion();
      },
      [this] {
        outstandingFetches_ -= 1;
        // Back to the first phase, so the next work step issues the same ranges again.
        currentFile_->phase = EntryPreload::kPhaseMetadata;
        CheckCompletion();
      });
}

bool MetadataUnpinPreloader::IsCurrentFileDone() {
  // The blocks alone are not enough: a directory has none, so 0 >= 0 would pass it over before its
  // metadata was released.
  return currentFile_->phase == EntryPreload::kPhaseData && UnpinPreloader::IsCurrentFileDone();
}
