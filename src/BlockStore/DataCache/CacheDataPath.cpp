// The engine's share of reads, writes and truncations: it cuts them into
// pieces the page pools can serve and runs one request per piece (or run of
// consecutive blocks); the requests do the page work.
#include <chrono>

#include "BlockStore/DataCache/Cache.h"
#include "BlockStore/DataCache/CacheTruncateRequest.h"
#include "BlockStore/DataCache/CacheUpdater.h"
#include "BlockStore/DataCache/RequestSplitting.h"
#include "BlockStore/DataCache/RetrieveRequest.h"
#include "BlockStore/DataCache/UpdateRequest.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"
#include "Common/Logging/LogLevel.h"
#include "Common/Profile/Profiler.h"
#include "Common/Utils/ScopedAction.h"

namespace BlockStore {

namespace {

// The steady clock does not follow changes of the system time, so a span cannot come out negative
// before the cast to unsigned. Fractions are cut off: 1999 nanoseconds count as 1.
uint64_t MicrosecondsSince(std::chrono::steady_clock::time_point start) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
}

// Sources are appended, so pieces must be added in block order for the list to line up with the
// blocks returned. Pinned is a conjunction: one piece that was not fully pinned makes the whole
// read unpinned.
void AddOutcome(const RetrieveOutcome& from, RetrieveOutcome* to) {
  to->blockSources.insert(to->blockSources.end(), from.blockSources.begin(), from.blockSources.end());
  to->hitBlocks += from.hitBlocks;
  to->missedBlocks += from.missedBlocks;
  to->hitBytes += from.hitBytes;
  to->missedBytes += from.missedBytes;
  to->pinned = to->pinned && from.pinned;
}

// The target must start with pinned set to true, as both callers arrange; starting from false, no
// piece could raise it again.
void AddOutcome(const UpdateOutcome& from, UpdateOutcome* to) {
  to->pagesWritten += from.pagesWritten;
  to->bytesWritten += from.bytesWritten;
  to->newlyPinned += from.newlyPinned;
  to->failedPins += from.failedPins;
  to->pinned = to->pinned && from.pinned;
  to->pageTimes.insert(to->pageTimes.end(), from.pageTimes.begin(), from.pageTimes.end());
}

}  // namespace

std::vector<Block> Cache::Retrieve(GetRequest* request) {
  ORVIK_PROFILE_FUNCTION();
  RequireOpened();
  // A read goes on once a recorded truncation is applied, when size, cached pages and last block
  // show it; writes and further truncations wait for Done instead.
  CacheTruncateRequest::AwaitRecorded(this, request->id.objectId, CacheTruncateRequest::Reach::Applied);
  RetrieveParams params;
  params.key = request->key;
  params.objectId = request->id;
  params.range = request->interval;
  params.fetchOnly = (request->flags & GetRequest::kFetchOnly) != 0;
  params.tracedFlag = (request->flags & GetRequest::kPrefetch) != 0;
  params.pin = (request->flags & GetRequest::kPin) != 0;
  ORVIK_LOG_TRACE(logger_, "Cache::Retrieve (" << params.objectId << ", (" << params.range.first << ", "
                                               << params.range.end << "), fetchOnly=" << params.fetchOnly
                                               << ", pin=" << params.pin << ")");
  const uint32_t chunk = ChunkSize(pools_.GetReadReserveTotal());
  // Prefetch reads use the second set of ten counters: their read time goes to 10 + 6 = 16, their
  // outstanding blocks to 10 + 9 = 19.
  const size_t base = params.tracedFlag ? static_cast<size_t>(CacheStatistics::kPrefetchBase) : size_t{0};
  const auto start = std::chrono::steady_clock::now();
  // Runs on every way out, so a read that throws still adds its time. The wait for a truncation
  // above is not part of it.
  const ScopedAction readTime(
      [&] { counters_[base + CacheStatistics::kTotalReadTime] += MicrosecondsSince(start); });
  RetrieveOutcome outcome;
  std::vector<Block> blocks;
  if (params.range.Size() <= chunk) {
    blocks = DoRetrieve(params, &outcome);
  } else {
    outcome.blockSources.reserve(params.range.Size());
    // Pieces run one after another, each finished before the next starts. If one throws, the
    // blocks gathered so far are dropped and the request's result fields below stay untouched.
    for (const BlockInterval& piece : ChunkInterval(params.range, chunk)) {
      RetrieveParams pieceParams = params;
      pieceParams.range = piece;
      RetrieveOutcome pieceOutcome;
      std::vector<Block> pieceBlocks = DoRetrieve(pieceParams, &pieceOutcome);
      for (Block& block : pieceBlocks) {
        blocks.push_back(std::move(block));
      }
      AddOutcome(pieceOutcome, &outcome);
    }
  }
  request->blockSources = std::move(outcome.blockSources);
  // The request's names sit one level apart from the outcome's: memCacheBlocks gets the blocks hit
  // in this cache, cacheBlocks those fetched from the backend. The two byte fields follow the same
  // pattern.
  request->memCacheBlocks = outcome.hitBlocks;
  request->cacheBlocks = outcome.missedBlocks;
  request->memCacheBytes = outcome.hitBytes;
  request->cacheBytes = outcome.missedBytes;
  if (params.pin) {
    request->pinned = outcome.pinned;
  }
  return blocks;
}

std::vector<Block> Cache::DoRetrieve(const RetrieveParams& params, RetrieveOutcome* outcome) {
  const size_t base = params.tracedFlag ? static_cast<size_t>(CacheStatistics::kPrefetchBase) : size_t{0};
  const uint64_t blocks = params.range.Size();
  // Counts blocks, not requests: a piece of 8 blocks adds 8 and takes the same 8 off again at the
  // end, also when the request throws.
  counters_[base + CacheStatistics::kOutstandingReads] += blocks;
  const ScopedAction outstanding([&] { counters_[base + CacheStatistics::kOutstandingReads] -= blocks; });
  RetrieveRequest request(this, params);
  std::vector<Block> result = request.AwaitExecute();
  // Reached only when the request succeeded, so a failed piece adds nothing from here on. The pin
  // counters have no prefetch twin and are therefore indexed without the base.
  counters_[CacheStatistics::kTotalPins] += request.GetNewlyPinned();
  counters_[CacheStatistics::kTotalFailedPins] += request.GetFailedPins();
  counters_[base + CacheStatistics::kTotalHits] += request.GetHitBlocks();
  counters_[base + CacheStatistics::kTotalMisses] += request.GetFetchedBlocks();
  counters_[base + CacheStatistics::kTotalBytesHit] += request.GetCacheBytes();
  counters_[base + CacheStatistics::kTotalBytesMissed] += request.GetBackendBytes();
  counters_[base + CacheStatistics::kTotalHitTime] += request.GetStoreReadTime();
  counters_[base + CacheStatistics::kTotalMissTime] += request.GetBackendWaitTime();
  counters_[base + CacheStatistics::kTotalReads] += blocks;
  // Derived from the two sums rather than added up itself, so it must follow both: 4096 bytes hit
  // and 8192 missed give 12288.
  counters_[base + CacheStatistics::kTotalBytesRead] =
      counters_[base + CacheStatistics::kTotalBytesHit] + counters_[base + CacheStatistics::kTotalBytesMissed];
  outcome->blockSources = std::move(request.GetBlockSources());
  outcome->hitBlocks = request.GetHitBlocks();
  outcome->missedBlocks = request.GetFetchedBlocks();
  outcome->hitBytes = request.GetCacheBytes();
  outcome->missedBytes = request.GetBackendBytes();
  outcome->pinned = outcome->pinned && request.IsPinned();
  return result;
}

void Cache::Update(PutRequest* request) {
  ORVIK_PROFILE_FUNCTION();
  RequireOpened();
  CacheTruncateRequest::AwaitRecorded(this, request->id.objectId, CacheTruncateRequest::Reach::Done);
  UpdateParams params;
  params.objectId = request->id.objectId;
  params.blocks = request->blocks.data();
  params.blockCount = request->blocks.size();
  params.truncation = false;
  params.lockFrontend = true;
  // The emptiness test must precede back(), which is undefined on an empty list. A list ending in
  // the metadata block is written without pinning.
  params.pin = (request->flags & PutRequest::kPin) != 0 && !request->blocks.empty() &&
               request->blocks.back().index != Block::kMetadataBlockIndex;
  const auto start = std::chrono::steady_clock::now();
  UpdateOutcome outcome;
  // Captures outcome by reference and reads it on leaving. It is filled by the last statement of
  // the function, so after a throw the request gets the pinned value of a freshly made outcome,
  // not that of the pieces already written.
  const ScopedAction end([&] {
    counters_[CacheStatistics::kTotalWriteTime] += MicrosecondsSince(start);
    if (params.pin) {
      request->pinned = outcome.pinned;
    }
  });
  ORVIK_LOG_TRACE(logger_, "Cache::Update ("
                               << params.objectId << ", blocks=" << params.blockCount << ", first="
                               << (request->blocks.empty() ? 0xFFFFFFFFU : request->blocks.front().index)
                               << ", last=" << (request->blocks.empty() ? 0xFFFFFFFFU : request->blocks.back().index)
                               << ")");
  const uint32_t chunk = ChunkSize(pools_.GetWriteReserveTotal());
  UpdateOutcome total;
  total.pinned = true;
  // An empty write pinned nothing, and no piece would turn the initial true into false.
  if (params.blockCount == 0) {
    total.pinned = false;
  }
  // Pieces are views into the request's own block list, not copies, so that list must stay
  // unchanged until the loop ends. A piece with offset 100 and count 50 covers list entries 100 to
  // 149, whatever their block indexes are.
  for (const ListRun& piece : ChunkList(params.blockCount, chunk)) {
    UpdateParams pieceParams = params;
    pieceParams.blocks = params.blocks + piece.offset;
    pieceParams.blockCount = piece.count;
    AddOutcome(DoUpdate(pieceParams), &total);
  }
  // Added once for the whole write, after its last piece; a write that throws midway adds its time
  // but none of these.
  counters_[CacheStatistics::kTotalWrites] += total.pagesWritten;
  counters_[CacheStatistics::kTotalBytesWritten] += total.bytesWritten;
  counters_[CacheStatistics::kTotalPins] += total.newlyPinned;
  counters_[CacheStatistics::kTotalFailedPins] += total.failedPins;
  request->pageTimes = std::move(total.pageTimes);
  outcome = std::move(total);
}

// Writes one piece as runs of neighbouring indexes: blocks 5, 6, 7, 12, 13 become a run of 3 at
// offset 0 and a run of 2 at offset 3, each with its own request.
UpdateOutcome Cache::DoUpdate(const UpdateParams& params) {
  ORVIK_PROFILE_FUNCTION();
  UpdateOutcome outcome;
  if (params.blockCount == 0) {
    return outcome;
  }
  // Checked before the first run, so a refused piece has written nothing itself. The comparison is
  // with the data file's whole page count, not with the pages free now.
  if (GetStorePageCount() < params.blockCount) {
    ORVIK_THROW(InvalidArgumentException("The request is too big to fit in the cache"));
  }
  outcome.pinned = true;
  for (const ListRun& run : ConsecutiveRuns(params.blocks, params.blockCount)) {
    UpdateParams runParams = params;
    runParams.blocks = params.blocks + run.offset;
    runParams.blockCount = run.count;
    AddOutcome(AwaitUpdateRequest(runParams), &outcome);
  }
  // One call after all runs rather than one per run; a run that throws skips it. The updater may
  // be null.
  if (updater_ != nullptr) {
    updater_->ScheduleUpdates(false);
  }
  return outcome;
}

UpdateOutcome Cache::AwaitUpdateRequest(const UpdateParams& params) {
  ORVIK_PROFILE_FUNCTION();
  UpdateRequest request(this, params);
  return request.AwaitExecute();
}

void Cache::Truncate(TruncateRequest* request) {
  RequireOpened();
  if ((request->flags & PutRequest::kPin) != 0) {
    ORVIK_THROW(InvalidArgumentException("pin blocks when truncating"));
  }
  // Counts one per truncation, including the time spent waiting for an earlier one; refused
  // requests left before this and are not counted.
  ++counters_[CacheStatistics::kOutstandingStoreWrites];
  const ScopedAction done([this] { --counters_[CacheStatistics::kOutstandingStoreWrites]; });
  // One of the file's truncations cut off earlier ends before this begins.
  CacheTruncateRequest::AwaitRecorded(this, request->id.objectId, CacheTruncateRequest::Reach::Done);
  CacheTruncateParams params;
  params.objectId = request->id.objectId;
  if (!request->blocks.empty()) {
    // Only the first block is used, and it is moved out: the request's list keeps its length, but
    // that block's contents must not be relied on afterwards.
    params.lastBlock = std::move(request->blocks.front());
  }
  CacheTruncateRequest truncation(this, params);
  // Set only on success; when the truncation throws, the field keeps what the caller put there.
  request->sizeCommitted = truncation.AwaitExecute();
}

}  // namespace BlockStore
