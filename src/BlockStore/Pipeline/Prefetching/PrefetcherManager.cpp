/*
 * Client reads enter through OnGet, which offers them to one prefetcher per configured type, drops
 * idle prefetchers and then issues the ranges the remaining ones propose. Issued reads come back
 * through OnPrefetchCompleted, which frees their place under the limit and issues again, so
 * read-ahead keeps itself going between client reads. Two lists hold the same entries in different
 * orders: lruList_ by last claim, for lookup and eviction, and issueList_ by turn, for sharing out
 * the limit. Entries must join and leave both together. Three caches remember parent directories,
 * directory listings and read keys, so that repeated reads need not ask the provider again.
 */
#include "BlockStore/Pipeline/Prefetching/PrefetcherManager.h"

#include <algorithm>

#include "BlockStore/Pipeline/Prefetching/CombinedObjectPrefetcher.h"
#include "BlockStore/Pipeline/Prefetching/DirectoryPrefetcher.h"
#include "BlockStore/Pipeline/Prefetching/ObjectPrefetcher.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Profile/Profiler.h"
#include "Common/Utils/TextUtils.h"

namespace BlockStore {

namespace {

// Upper bound of 512 MiB for the horizon that SetMaxPrefetchRequests derives from the request
// limit.
constexpr uint64_t kMaxHorizonBytes = 0x20000000;

PrefetchUsageStats Sum(const std::list<PrefetcherManager::EntryPtr>& entries) {
  PrefetchUsageStats sum;
  for (const PrefetcherManager::EntryPtr& entry : entries) {
    sum += entry->prefetcher->GetUsageStats();
  }
  return sum;
}

}  // namespace

// The settings are copied, so later horizon changes stay inside this manager. The initialisers
// rely on the declaration order in the class: settings_ and time_ must be set before the limit,
// the inactivity clock and the caches that read them.
PrefetcherManager::PrefetcherManager(Fetcher* fetcher, DirectoryProvider* provider,
                                     const PrefetcherSettings* settings, TimeSourcePtr time)
    : Logger("PrefetcherManager"),
      fetcher_(fetcher),
      provider_(provider),
      settings_(*settings),
      time_(OrRealTime(std::move(time))),
      maxIos_(settings_.maxPrefetchRequests),
      lastInactiveCheck_(time_->SystemNow()),
      blockSize_(BlockBuffer::BlockDataSize()),
      parentDirectoryCache_(settings_.maxPrefetchers),
      directoryFilesCache_(settings_.maxPrefetchers),
      cryptoKeyCache_(settings_.maxPrefetchers) {}

PrefetcherManager::~PrefetcherManager() = default;

// -- Reads ----------------------------------------------------------------------------

Prefetcher::GetFinishedCallback PrefetcherManager::OnGet(const GetRequest& request) {
  ORVIK_PROFILE_FUNCTION();
  // Prefetch reads must not be taken for client reads: they would count in the hit ratio and set
  // off read-ahead of their own. The empty callback tells the caller that nothing waits for the
  // end of this read.
  if (BlockStore::HasFlag(request, GetRequest::kPartialBlockForWrite) ||
      BlockStore::HasFlag(request, GetRequest::kPrefetch)) {
    return {};
  }
  const ExtendedObjectId id = request.id;
  // A key already cached is kept: it only moves to the front.
  if (!cryptoKeyCache_.Lookup(id) && !request.key.empty()) {
    // Keys enter the cache only here, from client reads. MakePrefetchRequest later needs them for
    // memory prefetches of the same object.
    cryptoKeyCache_.Insert(id,
                           PrefetchReadKey{request.key, BlockStore::HasFlag(request, GetRequest::kPlainContent)});
  }
  const IoPrefetchContext context = AwaitGetPrefetchContext(id);
  Prefetcher::GetFinishedCallback callback = NotifyPrefetchersOnGet(request, context);
  // Runs after the notification on purpose: a prefetcher that has just claimed this read has a
  // fresh lastAccess and survives, even if it was idle for longer than the timeout before.
  DiscardInactivePrefetchers();
  if (IsEnabled(LogLevel::kTrace)) {
    const double ratio =
        counters_.totalReads == 0 ? 0.0 : static_cast<double>(counters_.hits) * 100.0 / counters_.totalReads;
    ORVIK_LOG_TRACE(*this, "IO| objectId=" << id << ", ioStart=" << request.interval.first
                                           << ", ioLimit=" << request.interval.end);
    ORVIK_LOG_TRACE(*this, "hit ratio: " << ratio << "%, clientIOs: " << counters_.totalReads
                                         << ", totalHits: " << counters_.hits << ", streams: " << CountStreams());
  }
  IssuePrefetchIos();
  return callback;
}

Prefetcher::GetFinishedCallback PrefetcherManager::NotifyPrefetchersOnGet(const GetRequest& request,
                                                                          const IoPrefetchContext& context) {
  // Reads and hits are both counted in blocks, not requests: an interval of 10 to 18 adds 8.
  counters_.totalReads += request.interval.end - request.interval.first;
  std::vector<Prefetcher::GetFinishedCallback> kept;
  for (const uint32_t type : settings_.prefetcherTypes) {
    Prefetcher::GetFinishedCallback callback = NotifyPrefetcherOnGet(request, type, context);
    if (callback) {
      kept.push_back(std::move(callback));
    }
  }
  // Returned even when no prefetcher gave a callback, because it also adds the finished read's
  // cacheBytes to the counters. It captures this, so the manager must still exist when the
  // callback runs.
  return [this, kept = std::move(kept)](const GetRequest& finished, const std::vector<Block>& blocks) {
    for (const Prefetcher::GetFinishedCallback& callback : kept) {
      callback(finished, blocks);
    }
    counters_.totalCacheMissBytes += finished.cacheBytes;
  };
}

// Walks the entries of one type from the most recently claimed on and stops at the first whose
// OnGet returns a callback; an empty callback means that the prefetcher declined. If all decline,
// a new entry is made and offered the same read.
Prefetcher::GetFinishedCallback PrefetcherManager::NotifyPrefetcherOnGet(const GetRequest& request, uint32_t type,
                                                                         const IoPrefetchContext& context) {
  ORVIK_PROFILE_FUNCTION();
  const uint64_t blocks = request.interval.end - request.interval.first;
  for (auto position = lruList_.begin(); position != lruList_.end(); ++position) {
    const EntryPtr entry = *position;
    if (entry->type != type) {
      continue;
    }
    // Counted before the answer is known, so an entry's hit ratio covers the reads it was offered,
    // not just those it claimed.
    entry->totalReads += blocks;
    Prefetcher::GetFinishedCallback callback = entry->prefetcher->OnGet(request, context);
    if (callback) {
      UpdatePrefetcherStats(*entry, request, context);
      // Splicing relinks the node without copying it or invalidating iterators. The loop ends
      // right here, so the changed order cannot make it visit an entry twice.
      lruList_.splice(lruList_.begin(), lruList_, position);
      return callback;
    }
  }
  const EntryPtr entry = CreateEntry(type, request, context);
  if (entry == nullptr) {
    return {};
  }
  AddEntry(entry);
  return entry->prefetcher->OnGet(request, context);
}

// Returns null for an unknown type, and for a directory prefetcher when the parent directory is
// nil; the caller then goes without a prefetcher of that type for this read.
PrefetcherManager::EntryPtr PrefetcherManager::CreateEntry(uint32_t type, const GetRequest& request,
                                                           const IoPrefetchContext& context) {
  std::shared_ptr<Prefetcher> prefetcher;
  if (type == static_cast<uint32_t>(PrefetcherType::Object)) {
    // A non-zero memory horizon selects the combined prefetcher; with zero the plain object
    // prefetcher is used.
    if (settings_.memoryPrefetchHorizonBytes != 0) {
      prefetcher = std::make_shared<CombinedObjectPrefetcher>(settings_, request);
    } else {
      prefetcher = std::make_shared<ObjectPrefetcher>(settings_, request, false);
    }
  } else if (type == static_cast<uint32_t>(PrefetcherType::Directory)) {
    if (context.directory.IsNil()) {
      return nullptr;
    }
    prefetcher = std::make_shared<DirectoryPrefetcher>(context, settings_, time_);
  } else {
    return nullptr;
  }
  auto entry = std::make_shared<PrefetcherEntry>();
  entry->type = type;
  entry->prefetcher = std::move(prefetcher);
  // Starts with the current read because the loop that counts offered reads ran before this entry
  // was listed.
  entry->totalReads = request.interval.end - request.interval.first;
  entry->lastAccess = time_->SystemNow();
  return entry;
}

void PrefetcherManager::AddEntry(const EntryPtr& entry) {
  // At capacity the least recently claimed entry gives way. The check for an empty list matters
  // when maxPrefetchers is 0: back() on an empty list is undefined. With 0, one entry is still
  // kept and each new one replaces it.
  if (lruList_.size() >= settings_.maxPrefetchers && !lruList_.empty()) {
    const EntryPtr oldest = lruList_.back();
    // The usage figures must be saved before the entry goes, or the totals in GetPerformance would
    // drop with it.
    discardedStats_ += oldest->prefetcher->GetUsageStats();
    RemoveEntry(oldest);
  }
  // The newcomer takes the last turn for issuing but the first place for lookup.
  issueList_.push_back(entry);
  lruList_.push_front(entry);
}

// An entry with reads in flight may be removed: their completions hold the pointer, so it lives
// until the last one has run.
void PrefetcherManager::RemoveEntry(const EntryPtr& entry) {
  issueList_.remove(entry);
  lruList_.remove(entry);
}

// Driven by client reads alone and done at most once per timeout, so an entry can outlive the
// timeout. With 1000 ms, one last used at 100 passes a check at 1000 (idle for 900) and goes at a
// check at 2000 (idle for 1900).
void PrefetcherManager::DiscardInactivePrefetchers() {
  const auto now = Now();
  const auto timeout = std::chrono::milliseconds(settings_.inactiveTimeoutMs);
  if (now - lastInactiveCheck_ < timeout) {
    return;
  }
  // Collected first, because RemoveEntry changes the list that the loop above walks.
  std::vector<EntryPtr> idle;
  for (const EntryPtr& entry : lruList_) {
    if (now - entry->lastAccess > timeout) {
      idle.push_back(entry);
    }
  }
  for (const EntryPtr& entry : idle) {
    ORVIK_LOG_DEBUG(*this, "Discarding inactive prefetcher " << entry->prefetcher->GetName());
    discardedStats_ += entry->prefetcher->GetUsageStats();
    RemoveEntry(entry);
  }
  lastInactiveCheck_ = now;
}

void PrefetcherManager::UpdatePrefetcherStats(PrefetcherEntry& entry, const GetRequest& request,
                                              const IoPrefetchContext& context) {
  ORVIK_PROFILE_FUNCTION();
  // Counts how many blocks of this read the prefetcher had already covered; the entry, the overall
  // figure and the figure of its type all grow by the same number.
  const uint64_t hits = entry.prefetcher->CountPrefetchedBlocks(request, context);
  entry.totalHits += hits;
  entry.lastAccess = Now();
  counters_.hits += hits;
  if (entry.type == static_cast<uint32_t>(PrefetcherType::Object)) {
    counters_.objectHits += hits;
  } else if (entry.type == static_cast<uint32_t>(PrefetcherType::Directory)) {
    counters_.directoryHits += hits;
  }
  if (IsEnabled(LogLevel::kTrace)) {
    const double ratio =
        entry.totalReads == 0 ? 0.0 : static_cast<double>(entry.totalHits) * 100.0 / entry.totalReads;
    ORVIK_LOG_TRACE(*this, "PrefetcherStats| prefetcher=" << entry.prefetcher->GetName() << ", prefetcherType="
                                                          << entry.type << ", hitRatio=" << ratio << "%"
                                                          << ", totalReads=" << entry.totalReads
                                                          << ", totalHits=" << entry.totalHits);
  }
}

// -- Issuing --------------------------------------------------------------------------

void PrefetcherManager::IssuePrefetchIos() {
  if (!enabled_) {
    return;
  }
  // Rounds repeat until one issues nothing or the limit is reached. This ends only because IssueIo
  // raises the outstanding count before it returns, not when the read completes.
  while (IssueRound() > 0 && counters_.outstandingPrefetches < maxIos_) {
  }
}

// Gives the entries one turn each in list order, so that a single busy stream cannot use up the
// whole limit.
uint32_t PrefetcherManager::IssueRound() {
  uint32_t issued = 0;
  auto position = issueList_.begin();
  for (; position != issueList_.end(); ++position) {
    if (counters_.outstandingPrefetches >= maxIos_) {
      break;
    }
    issued += IssueEntryIos(*position);
  }
  // If the limit cut the round short, the entries already served move to the back: with A, B, C, D
  // and a stop before C, the list becomes C, D, A, B. After a full round the order stays.
  if (position != issueList_.end()) {
    // The next round starts with the entry that had no turn.
    issueList_.splice(issueList_.end(), issueList_, issueList_.begin(), position);
  }
  return issued;
}

uint32_t PrefetcherManager::IssueEntryIos(const EntryPtr& entry) {
  // An entry issues only when a whole batch fits: with a limit of 32, a batch of 8 and 25
  // outstanding, 7 places are left and nothing goes out. The first test guards the subtraction,
  // which could wrap when the limit was lowered below what is in flight. A limit smaller than the
  // batch issues nothing at all.
  if (counters_.outstandingPrefetches >= maxIos_ ||
      maxIos_ - counters_.outstandingPrefetches < settings_.issueBlocks) {
    return 0;
  }
  const std::vector<PrefetchRange> ranges = entry->prefetcher->GetNextPrefetchIos(settings_.issueBlocks);
  uint32_t issued = 0;
  for (const PrefetchRange& range : ranges) {
    // The batch is counted in ranges; a range takes one place however many blocks it spans.
    if (issued >= settings_.issueBlocks) {
      break;
    }
    IssueIo(entry, range);
    ++issued;
  }
  return issued;
}

void PrefetcherManager::IssueIo(const EntryPtr& entry, const PrefetchRange& range) {
  const GetRequest request = MakePrefetchRequest(range);
  // Counted before the fetch is posted, so that a completion finds its read in the counters and
  // the issuing loops see the place as taken.
  UpdateOutstanding(*entry, range, 1);
  ORVIK_LOG_TRACE(
      *this, "IssueIO| prefetcher=" << entry->prefetcher.get() << ", prefetcherType=" << entry->type
                                    << ", objectId=" << request.id.objectId << ", ioStart=" << request.interval.first
                                    << ", ioLimit=" << request.interval.end << ", prefetchStart=" << range.start
                                    << ", prefetchLimit=" << range.limit
                                    << ", outstandingPrefetches=" << counters_.outstandingIos);
  // The entry is captured by shared pointer and so stays valid if it is discarded or the manager
  // is disabled meanwhile. The manager itself is captured as a bare pointer and must outlive the
  // read.
  fetcher_->FetchAsync(request, [this, entry, range](PrefetchOutcome outcome) {
    OnPrefetchCompleted(entry, range, std::move(outcome));
  });
}

void PrefetcherManager::OnPrefetchCompleted(const EntryPtr& entry, const PrefetchRange& range,
                                            PrefetchOutcome outcome) {
  // Only prefetches that report cache blocks count as prefetch I/Os. This has to be read before
  // outcome is moved from below.
  if (outcome.cacheBlocks != 0) {
    ++counters_.totalPrefetchIos;
  }
  // The place is freed and the prefetcher told of the result before new reads are issued, so the
  // call at the end can fill that place from the prefetcher's updated state.
  UpdateOutstanding(*entry, range, -1);
  entry->prefetcher->OnPrefetchFinished(range, std::move(outcome));
  ORVIK_LOG_TRACE(*this, "onPrefetchFinished| prefetcher="
                             << entry->prefetcher.get() << ", prefetcherType=" << entry->type << ", objectId="
                             << range.objectId.objectId << ", snapshotId=" << range.objectId.snapshotId
                             << ", prefetchStart=" << range.start << ", prefetchLimit=" << range.limit
                             << ", outstandingPrefetches=" << counters_.outstandingIos
                             << ", oustandingMemPrefetches=" << counters_.outstandingMemPrefetches);
  IssuePrefetchIos();
}

GetRequest PrefetcherManager::MakePrefetchRequest(const PrefetchRange& range) {
  GetRequest request;
  request.id.objectId = range.objectId.objectId;
  request.id.snapshotId = range.objectId.snapshotId;
  request.interval = {range.start, range.limit};
  request.flags = GetRequest::kPrefetch | GetRequest::kPrefetchRead;
  if (range.memory) {
    // A key is there only if a client read of this object brought one and it has not been evicted
    // since. Without it the memory prefetch is not dropped but lowered to fetch-only, as for a
    // data-cache range.
    if (std::optional<PrefetchReadKey> cached = cryptoKeyCache_.Lookup(range.objectId)) {
      request.key = std::move(cached->key);
      // The blocks of an external file come plain, prefetched or not.
      if (cached->plainContent) {
        request.flags |= GetRequest::kPlainContent;
      }
    } else {
      ORVIK_LOG_WARNING(*this, "Fetch-only for " << range.objectId << ", no crypto key found in cache");
      request.flags |= GetRequest::kFetchOnly;
    }
  } else {
    // A data-cache prefetch only fills the stages below: it needs no key.
    request.flags |= GetRequest::kFetchOnly;
  }
  return request;
}

// Called with 1 on issue and -1 on completion, with the same range both times so that the same
// counters move back. Memory and overlap are independent: a memory range without overlap moves
// outstandingMemPrefetches and outstandingPrefetches. Only the latter is held against the limit,
// so overlap ranges take no place. Adding -1 to the unsigned pendingIos wraps to a plain
// decrement.
void PrefetcherManager::UpdateOutstanding(PrefetcherEntry& entry, const PrefetchRange& range, int32_t delta) {
  (range.memory ? counters_.outstandingMemPrefetches : counters_.outstandingIos) += delta;
  (range.overlap ? counters_.outstandingOverlapPrefetches : counters_.outstandingPrefetches) += delta;
  entry.pendingIos += delta;
}

uint32_t PrefetcherManager::CountStreams() const {
  uint32_t streams = 0;
  for (const EntryPtr& entry : lruList_) {
    streams += entry->prefetcher->GetStreamCount();
  }
  return streams;
}

// -- Writes and control ---------------------------------------------------------------

Prefetcher::PutFinishedCallback PrefetcherManager::OnPut(const PutRequest& request) {
  // Unlike reads, a write goes to every prefetcher. It changes neither the order of the lists nor
  // lastAccess, so writes alone do not keep a prefetcher from being discarded as idle.
  std::vector<Prefetcher::PutFinishedCallback> kept;
  for (const EntryPtr& entry : lruList_) {
    Prefetcher::PutFinishedCallback callback = entry->prefetcher->OnPut(request);
    if (callback) {
      kept.push_back(std::move(callback));
    }
  }
  return [kept = std::move(kept)](const PutRequest& finished) {
    for (const Prefetcher::PutFinishedCallback& callback : kept) {
      callback(finished);
    }
  };
}

void PrefetcherManager::OnDelete(const FileId& id) {
  for (const EntryPtr& entry : lruList_) {
    entry->prefetcher->OnDelete(id);
  }
  const ExtendedObjectId key(id);
  // The listing is cached under the directory, so the file's cached parent is the only way to it;
  // without one there is nothing to update here.
  const std::optional<ExtendedObjectId> parent = parentDirectoryCache_.Lookup(key);
  if (!parent) {
    return;
  }
  if (std::optional<std::shared_ptr<std::vector<FileId>>> files = directoryFilesCache_.Lookup(*parent)) {
    // A cached listing may be null, since GetDirectoryFilesCached stores whatever the provider
    // returned.
    if (*files != nullptr) {
      // The vector is edited in place and is shared with whoever still holds the pointer handed
      // out in a prefetch context.
      const auto found = std::find((*files)->begin(), (*files)->end(), id);
      if (found != (*files)->end()) {
        (*files)->erase(found);
      }
    }
  }
  parentDirectoryCache_.Erase(key);
}

void PrefetcherManager::OnTruncate(const TruncateRequest& request, uint32_t sizeInBlocks) {
  for (const EntryPtr& entry : lruList_) {
    entry->prefetcher->OnTruncate(request.id.objectId, sizeInBlocks);
  }
}

// Issues nothing itself; read-ahead resumes with the next client read or completion.
void PrefetcherManager::Enable() {
  if (enabled_) {
    return;
  }
  ORVIK_LOG_NOTICE(*this, "Prefetcher enabled.");
  enabled_ = true;
}

// The flag stops only the issuing; OnGet still offers reads and creates prefetchers while it is
// off. Reads in flight finish normally and lower the counters.
void PrefetcherManager::Disable() {
  if (!enabled_) {
    return;
  }
  ORVIK_LOG_NOTICE(*this, "Prefetcher disabled.");
  enabled_ = false;
  lruList_.clear();
  issueList_.clear();
}

void PrefetcherManager::SetMaxPrefetchRequests(uint32_t requests) {
  // An unchanged limit leaves the horizon as it is, so the configured horizon holds until the
  // limit first changes.
  if (requests == maxIos_) {
    return;
  }
  // Stays 0 when paused, so the prefetchers get a horizon of 0 along with the limit of 0.
  uint64_t horizon = 0;
  if (requests == 0) {
    ORVIK_LOG_INFO(*this, "Prefetcher paused.");
    maxIos_ = 0;
  } else {
    if (maxIos_ == 0) {
      ORVIK_LOG_INFO(*this, "Prefetcher resumed.");
    }
    maxIos_ = requests;
    // The setting is a factor here. With blocks of 64 KiB and a factor of 2, 32 requests give 4
    // MiB, while 8192 would give 1 GiB and are capped at 512 MiB.
    horizon = std::min<uint64_t>(static_cast<uint64_t>(requests) * blockSize_ * settings_.idleHorizonDivisor,
                                 kMaxHorizonBytes);
  }
  // Kept in the settings for prefetchers created later; the loop below updates those that already
  // exist.
  settings_.maxPrefetchHorizonBytes = horizon;
  for (const EntryPtr& entry : lruList_) {
    entry->prefetcher->SetPrefetchHorizon(horizon);
  }
  ORVIK_LOG_DEBUG(*this, "Max prefetch requests = " << requests << ", prefetch horizon = "
                                                    << FormatSizeWithUnit(horizon, false));
}

PrefetcherPerformance PrefetcherManager::GetPerformance() {
  PrefetcherPerformance result = counters_;
  const PrefetchUsageStats active = Sum(lruList_);
  // Totals are the listed prefetchers plus the figures saved when others were evicted or timed
  // out.
  PrefetchUsageStats total = active;
  total += discardedStats_;
  result.activeProductivePrefetches = active.productiveBlocks;
  result.activeProductiveBytes = active.productiveBytes;
  result.activeUnproductivePrefetches = active.unproductiveBlocks;
  result.activeUnproductiveBytes = active.unproductiveBytes;
  result.activeTotalBytes = active.totalBytes;
  result.activeTotalPrefetches = active.totalBlocks;
  result.totalProductivePrefetches = total.productiveBlocks;
  result.totalProductiveBytes = total.productiveBytes;
  result.totalUnproductivePrefetches = total.unproductiveBlocks;
  result.totalUnproductiveBytes = total.unproductiveBytes;
  result.totalPrefetchBytes = total.totalBytes;
  result.totalPrefetches = total.totalBlocks;
  result.prefetchers = static_cast<uint32_t>(lruList_.size());
  result.prefetchStreams = CountStreams();
  result.maxIos = maxIos_;
  return result;
}

// -- Context and caches -----------------------------------------------------------------

IoPrefetchContext PrefetcherManager::AwaitGetPrefetchContext(const ExtendedObjectId& id) {
  ORVIK_PROFILE_FUNCTION();
  // Read-ahead is optional, so no failure here may fail the client's read: each one ends in an
  // empty context. An invalid key, bare or wrapped, is passed over silently; anything else is
  // logged.
  try {
    const ExtendedObjectId directory = GetParentDirectoryCached(id);
    std::shared_ptr<std::vector<FileId>> files = GetDirectoryFilesCached(directory);
    return {directory, std::move(files)};
  } catch (const ExceptionWrapper<InvalidKeyException>&) {
    return {};
  } catch (const InvalidKeyException&) {
    return {};
  } catch (...) {
    ORVIK_LOG_WARNING(*this, "Failed to get prefetch context: " << CurrentExceptionToString(
                                 "", ExceptionDetails::Level::Detailed));
    return {};
  }
}

ExtendedObjectId PrefetcherManager::GetParentDirectoryCached(const ExtendedObjectId& id) {
  if (std::optional<ExtendedObjectId> cached = parentDirectoryCache_.Lookup(id)) {
    return *cached;
  }
  // If this throws, nothing is cached and the next read of the object asks again. A nil parent
  // that is returned normally is cached like any other.
  const ExtendedObjectId parent = provider_->AwaitGetParentDirectory(id);
  parentDirectoryCache_.Insert(id, parent);
  return parent;
}

std::shared_ptr<std::vector<FileId>> PrefetcherManager::GetDirectoryFilesCached(const ExtendedObjectId& dir) {
  if (dir.IsNil()) {
    return nullptr;
  }
  if (std::optional<std::shared_ptr<std::vector<FileId>>> cached = directoryFilesCache_.Lookup(dir)) {
    return *cached;
  }
  // Reads at most maxDirectoryEntries as the limit passed to the provider. Once cached, the
  // listing is changed only by OnDelete until it is evicted.
  std::shared_ptr<std::vector<FileId>> files = provider_->AwaitReadDirFiles(dir, settings_.maxDirectoryEntries);
  directoryFilesCache_.Insert(dir, files);
  return files;
}

}  // namespace BlockStore
