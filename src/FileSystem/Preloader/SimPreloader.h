// The preloader kinds that fetch no data: the simulation, which counts what a
// preload would fetch, and the unpinning preloaders, which release the data
// pins (and, on the current formats, the metadata pins) of a tree.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Common/FileId/FileId.h"
#include "FileSystem/Interface/FsEntry.h"
#include "FileSystem/Preloader/Preloader.h"

class NodeKvHelper;
class TupleRange;

/// Walks an explicit list of entries and counts files, bytes and block
/// requests without any I/O.
class SimPreloader : public Preloader {
 public:
  SimPreloader(const Params& params, std::vector<FsEntry> entries);
  ~SimPreloader() override;

  PreloadType GetType() const override { return PreloadType::Sim; }
  /// The shared start, then the walk covers the listed entries instead of the
  /// root of the parameters.
  void Start() override;
  /// The blocks of a size at the kelsum's block size; FileTooBigException
  /// "File size limit exceeded." past 32 bits.
  uint32_t CalculateBlocks(uint64_t size) const;
  const std::vector<FsEntry>& GetEntries() const { return entries_; }

 protected:
  void DoIssueIo() override;
  bool HasPendingWork() override;
  bool ShouldSkipEntry(const FsEntry& entry) override;
  bool IsCurrentFileDone() override;
  std::unique_ptr<PreloaderEntryIteratorBase> CreateEntryIterator(PreloadEntry&& root, ActorRef fileSystem) override;

 private:
  std::vector<FsEntry> entries_;
};

/// Releases the data pins of every file below the entry, leaving out the
/// entries pinned in their own right.
class UnpinPreloader : public Preloader {
 public:
  UnpinPreloader(const Params& params, std::vector<FileId> pinnedRootIds);
  ~UnpinPreloader() override;

  PreloadType GetType() const override { return PreloadType::Unpin; }
  const std::vector<FileId>& GetPinnedRootIds() const { return pinnedRootIds_; }

 protected:
  void DoIssueIo() override;
  bool HasPendingWork() override;
  bool ShouldSkipEntry(const FsEntry& entry) override;
  bool IsCurrentFileDone() override;
  std::unique_ptr<PreloaderEntryIteratorBase> CreateEntryIterator(PreloadEntry&& root, ActorRef fileSystem) override;
  /// The data unpin of the current file; counts as issued at once.
  void UnpinAsync();

 private:
  std::vector<FileId> pinnedRootIds_;
};

/// Releases each entry's metadata key ranges, then its data pins.
class MetadataUnpinPreloader final : public UnpinPreloader {
 public:
  /// `kvHelper` is not owned and outlives the preloader.
  MetadataUnpinPreloader(const Params& params, std::vector<FileId> pinnedRootIds, const NodeKvHelper* kvHelper);
  ~MetadataUnpinPreloader() override;

 protected:
  bool CanIssueIo() override;
  void DoIssueIo() override;
  bool IsCurrentFileDone() override;

 private:
  const NodeKvHelper* kvHelper_;
};

/// The metadata key ranges of an entry: its own records (by its id) and, for
/// a directory, its directory entries (by its link) after them.
std::vector<TupleRange> MakeEntryMetadataRanges(const NodeKvHelper& kvHelper, const FsEntry& entry);

/// The entry needs nothing more.
void MarkEntryPreloadDone(EntryPreload& file);
