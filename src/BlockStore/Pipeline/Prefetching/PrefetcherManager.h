// Decides when to read ahead: offers every client read to the prefetchers
// of each type, lets the first that recognises it claim it, creates one when
// none does, discards idle and least recently used ones, and issues the
// ranges they propose as prefetch reads within a limit of outstanding reads
// that follows the object scheduler's download window.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>

#include "BlockStore/Pipeline/Prefetching/LruCache.h"
#include "BlockStore/Pipeline/Prefetching/PrefetchTypes.h"
#include "Common/Logging/Logger.h"
#include "Common/Time/TimeSource.h"
#include "Platform/SecureString.h"

namespace BlockStore {

class PrefetcherManagerBase {
 public:
  virtual ~PrefetcherManagerBase() = default;
  virtual Prefetcher::GetFinishedCallback OnGet(const GetRequest& request) = 0;
  virtual Prefetcher::PutFinishedCallback OnPut(const PutRequest& request) = 0;
  virtual void OnDelete(const FileId& id) = 0;
  virtual void OnTruncate(const TruncateRequest& request, uint32_t sizeInBlocks) = 0;
  virtual void Enable() = 0;
  virtual void Disable() = 0;
  virtual void SetMaxPrefetchRequests(uint32_t requests) = 0;
  virtual PrefetcherPerformance GetPerformance() = 0;
};

/// One prefetcher with its bookkeeping; shared with the completions of its
/// prefetch reads.
struct PrefetcherEntry {
  uint32_t type = 0;
  std::shared_ptr<Prefetcher> prefetcher;
  uint32_t pendingIos = 0;
  uint64_t totalReads = 0;
  uint64_t totalHits = 0;
  std::chrono::system_clock::time_point lastAccess;
};

/// A plain object inside the file store actor, run only on its turns. OnGet
/// may await the file-system actor (through the directory provider); the
/// fetcher's FetchAsync only posts, so issuing never waits.
class PrefetcherManager : public PrefetcherManagerBase, public Logger {
 public:
  using EntryPtr = std::shared_ptr<PrefetcherEntry>;

  /// `time` (may be null): the machine's clocks.
  PrefetcherManager(Fetcher* fetcher, DirectoryProvider* provider, const PrefetcherSettings* settings,
                    TimeSourcePtr time = {});
  ~PrefetcherManager() override;

  Prefetcher::GetFinishedCallback OnGet(const GetRequest& request) override;
  Prefetcher::PutFinishedCallback OnPut(const PutRequest& request) override;
  void OnDelete(const FileId& id) override;
  void OnTruncate(const TruncateRequest& request, uint32_t sizeInBlocks) override;
  void Enable() override;
  void Disable() override;
  void SetMaxPrefetchRequests(uint32_t requests) override;
  PrefetcherPerformance GetPerformance() override;

  /// The parent directory of the object (cached) and that directory's files
  /// (cached); the empty context when either cannot be had.
  IoPrefetchContext AwaitGetPrefetchContext(const ExtendedObjectId& id);

  const std::list<EntryPtr>& LruList() const { return lruList_; }
  const std::list<EntryPtr>& IssueList() const { return issueList_; }
  const PrefetcherSettings& Settings() const { return settings_; }

 protected:
  virtual std::chrono::system_clock::time_point Now() const { return time_->SystemNow(); }

 private:
  Prefetcher::GetFinishedCallback NotifyPrefetchersOnGet(const GetRequest& request,
                                                         const IoPrefetchContext& context);
  Prefetcher::GetFinishedCallback NotifyPrefetcherOnGet(const GetRequest& request, uint32_t type,
                                                        const IoPrefetchContext& context);
  EntryPtr CreateEntry(uint32_t type, const GetRequest& request, const IoPrefetchContext& context);
  void AddEntry(const EntryPtr& entry);
  void RemoveEntry(const EntryPtr& entry);
  void DiscardInactivePrefetchers();
  void UpdatePrefetcherStats(PrefetcherEntry& entry, const GetRequest& request, const IoPrefetchContext& context);
  void IssuePrefetchIos();
  uint32_t IssueRound();
  uint32_t IssueEntryIos(const EntryPtr& entry);
  void IssueIo(const EntryPtr& entry, const PrefetchRange& range);
  void OnPrefetchCompleted(const EntryPtr& entry, const PrefetchRange& range, PrefetchOutcome outcome);
  GetRequest MakePrefetchRequest(const PrefetchRange& range);
  void UpdateOutstanding(PrefetcherEntry& entry, const PrefetchRange& range, int32_t delta);
  uint32_t CountStreams() const;
  ExtendedObjectId GetParentDirectoryCached(const ExtendedObjectId& id);
  std::shared_ptr<std::vector<FileId>> GetDirectoryFilesCached(const ExtendedObjectId& dir);

  Fetcher* fetcher_;
  DirectoryProvider* provider_;
  PrefetcherSettings settings_;
  TimeSourcePtr time_;
  bool enabled_ = true;
  uint32_t maxIos_;
  std::chrono::system_clock::time_point lastInactiveCheck_;
  std::list<EntryPtr> issueList_;
  std::list<EntryPtr> lruList_;
  PrefetchUsageStats discardedStats_;
  PrefetcherPerformance counters_;
  uint64_t blockSize_;
  LruCache<ExtendedObjectId, ExtendedObjectId, ExtendedObjectIdHash> parentDirectoryCache_;
  LruCache<ExtendedObjectId, std::shared_ptr<std::vector<FileId>>, ExtendedObjectIdHash> directoryFilesCache_;
  /// What a memory prefetch of an object reads with: the key of the user's
  /// reads, and whether they said that the object's content is plain.
  struct PrefetchReadKey {
    SecureString key;
    bool plainContent = false;
  };
  LruCache<ExtendedObjectId, PrefetchReadKey, ExtendedObjectIdHash> cryptoKeyCache_;
};

}  // namespace BlockStore
