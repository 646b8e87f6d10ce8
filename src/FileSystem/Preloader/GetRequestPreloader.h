// The preloader kinds that bring file contents into the data cache: one block
// per request, failed blocks retried before any new block. How often a
// failing block is tried again is the preload manager's regulation: its
// retrying state and its back-off of failing fetches pace and bound it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "FileSystem/Preloader/Preloader.h"

class NodeKvHelper;

namespace BlockStore {
struct GetRequest;
}

class GetRequestPreloader : public Preloader {
 public:
  explicit GetRequestPreloader(const Params& params);
  ~GetRequestPreloader() override;

  /// Failed blocks waiting to be sent again or in flight again.
  size_t GetRetryCount() const { return retries_.size(); }

 protected:
  struct Retry {
    std::shared_ptr<BlockStore::GetRequest> request;
    std::shared_ptr<EntryPreload> file;
    bool inFlight = false;
  };

  void DoIssueIo() override;
  void OnDeactivated() override;
  bool HasPendingWork() override;
  bool ShouldSkipEntry(const FsEntry& entry) override;
  bool IsCurrentFileDone() override;
  std::unique_ptr<PreloaderEntryIteratorBase> CreateEntryIterator(PreloadEntry&& root, ActorRef fileSystem) override;
  /// Adds the kind's flag to a new request.
  virtual void SetRequestFlags(BlockStore::GetRequest& request) = 0;

  /// Sends a waiting retry, else the current file's next block.
  void FetchAsync();
  /// The current file has no blocks: it is done without a request.
  void FinishEmptyFile(const std::shared_ptr<EntryPreload>& file, const char* what);
  bool HasWaitingRetry() const;

  std::vector<Retry> retries_;

 private:
  void OnFetched(const std::shared_ptr<EntryPreload>& file, const BlockStore::GetRequest& request);
  void OnFetchFailed(const std::shared_ptr<EntryPreload>& file,
                     const std::shared_ptr<BlockStore::GetRequest>& request);
};

/// Fetches and pins every block below the entry (version-3 formats).
class PinPreloader : public GetRequestPreloader {
 public:
  using GetRequestPreloader::GetRequestPreloader;
  PreloadType GetType() const override { return PreloadType::Pin; }

 protected:
  void SetRequestFlags(BlockStore::GetRequest& request) override;
};

/// Fetches every block below the entry for pre-hydration.
class PreHydrationPreloader final : public GetRequestPreloader {
 public:
  using GetRequestPreloader::GetRequestPreloader;
  PreloadType GetType() const override { return PreloadType::PreHydration; }

 protected:
  void SetRequestFlags(BlockStore::GetRequest& request) override;
};

/// Pins each entry's metadata key ranges, then fetches and pins its blocks.
class MetadataPinPreloader final : public PinPreloader {
 public:
  /// `kvHelper` is not owned and outlives the preloader.
  MetadataPinPreloader(const Params& params, const NodeKvHelper* kvHelper);
  ~MetadataPinPreloader() override;

  /// Starts the walk again from the root, keeping state and counters.
  void Reset() override;

 protected:
  bool CanIssueIo() override;
  void DoIssueIo() override;
  bool HasPendingWork() override;
  bool IsCurrentFileDone() override;

 private:
  const NodeKvHelper* kvHelper_;
};
