// The entry iterators that walk a preloader's tree: depth first, one whole
// directory listing per file-system call, one entry handed out per step.
// `PreloaderEntryIterator` serves the current kelsum formats and delivers
// every entry (files, directories, links); `V3::PreloaderEntryIteratorV3`
// serves the version-3 format and delivers only files with blocks.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "Actors/ActorRef.h"
#include "FileSystem/Interface/FsEntry.h"
#include "FileSystem/Preloader/Preloader.h"
#include "Platform/SecureString.h"

/// Lives inside its preloader, on the preload manager's actor: no locks.
class PreloaderEntryIterator : public PreloaderEntryIteratorBase {
 public:
  /// The iterator of the process's kelsum format: the version-3 one below
  /// format 4, the current one otherwise. `root` carries the entry and its
  /// path; its key is not read, `key` is.
  static std::unique_ptr<PreloaderEntryIterator> Create(const PreloadEntry& root, const SecureString& key,
                                                        ActorRef fileSystem, uint64_t blockSize,
                                                        Preloader* preloader);

  /// Queues the root and records its path as pending.
  PreloaderEntryIterator(const PreloadEntry& root, const SecureString& key, ActorRef fileSystem, uint64_t blockSize,
                         Preloader* preloader);
  ~PreloaderEntryIterator() override;
  PreloaderEntryIterator(const PreloaderEntryIterator&) = delete;
  PreloaderEntryIterator& operator=(const PreloaderEntryIterator&) = delete;

  NextResult AwaitNext(const Filter& skip) override;
  /// Queued with its name as its path and no key.
  void AddEntry(const FsEntry& entry) override;
  void OnFileDone(const EntryPreload& file) override;
  bool HasPendingEntries() const override;
  void Clear() override;
  int GetPathState(const std::string& path) const override;
  uint32_t GetOutstandingReadDirs() const override { return outstandingReadDirs_; }

 protected:
  /// Orders paths element by element, as the path library compares them.
  struct PathLess {
    bool operator()(const std::string& left, const std::string& right) const;
  };

  /// The record handed out for a queued entry; `keepKey` false for the
  /// version-3 walk, whose block requests carry no key.
  std::shared_ptr<EntryPreload> MakeEntryPreload(const PreloadEntry& entry, bool keepKey) const;
  /// Reads the directory and pushes its children; `popQueued` pops the
  /// directory, still the back of the queue, once the listing is in.
  /// `honourOffline` raises OfflineModeException for a listing reported
  /// offline when the walk is a pin or a pre-hydration.
  void AwaitReadDir(const PreloadEntry& directory, bool popQueued, bool honourOffline);

  std::deque<PreloadEntry> queue_;
  std::map<std::string, FsEntry, PathLess> inProgress_;
  FsEntry root_;
  std::string rootPath_;
  ActorRef fileSystem_;
  uint32_t outstandingReadDirs_ = 0;
  uint64_t blockSize_;
  /// Not owned: the preloader owns this iterator.
  Preloader* preloader_;

 private:
  /// False when the walk's root of a pin or pre-hydration no longer exists.
  bool VerifyEntry(const FileId& id);
};

namespace V3 {

/// Walks inside one call until it finds a file with blocks: links are passed
/// over, directories are read and not delivered, empty files are counted in
/// `files`.
class PreloaderEntryIteratorV3 final : public PreloaderEntryIterator {
 public:
  using PreloaderEntryIterator::PreloaderEntryIterator;

  NextResult AwaitNext(const Filter& skip) override;
};

}  // namespace V3
