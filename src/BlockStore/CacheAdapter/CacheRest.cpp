/*
 * Translates REST paths into blocking messages to the cache actor and turns the replies into JSON.
 * HttpGet copies counters through the table kPerfMembers for "perf" and combines state with
 * counters for "info"; HttpPut maps each command to a CacheControl call, and of these commands
 * only "prune" writes an answer body. Parameters are checked before a message is sent, so a
 * request refused for its parameters leaves the cache untouched. Paths are compared exactly,
 * including case.
 */
#include "BlockStore/CacheAdapter/CacheRest.h"

#include <algorithm>
#include <cstdint>
#include <ostream>

#include <Poco/JSON/Object.h>

#include "Actors/ActorCall.h"
#include "BlockStore/CacheAdapter/CacheControl.h"
#include "Common/ExceptionWrapper.h"
#include "Common/Exceptions.h"

namespace BlockStore {

namespace {

constexpr MessagePriority kPriority = 0;

/// One member of the "perf" object: its key and the counter behind it.
struct PerfMember {
  const char* key;
  // An index into CacheStatistics::counters. The prefetch members add kPrefetchBase to the index
  // of the matching read counter: if the base were 30 and kTotalReads 5, "prefetches" would read
  // counters[35].
  size_t counter;
  // Set for cachedBytes and dirtyBytes, whose values are written through Signed; the other members
  // are written as they are stored.
  bool isSigned;
};

// In key order, as the object writes them.
constexpr PerfMember kPerfMembers[] = {
    {"backendWritesLimit", CacheStatistics::kBackendWritesLimit, false},
    {"cachedBytes", CacheStatistics::kCachedBytes, true},
    {"dirtyBytes", CacheStatistics::kDirtyBytes, true},
    {"failedBackendRequests", CacheStatistics::kFailedBackendRequests, false},
    {"invalidateRequests", CacheStatistics::kInvalidateRequests, false},
    {"invalidatedRanges", CacheStatistics::kInvalidatedRanges, false},
    {"maxBackendRequests", CacheStatistics::kBackendWritesLimit, false},
    {"outstandingBackendWrites", CacheStatistics::kOutstandingBackendWrites, false},
    {"outstandingInvalidations", CacheStatistics::kOutstandingInvalidations, false},
    {"outstandingPrefetches", CacheStatistics::kPrefetchBase + CacheStatistics::kOutstandingReads, false},
    {"outstandingReads", CacheStatistics::kOutstandingReads, false},
    {"outstandingStoreReads", CacheStatistics::kOutstandingStoreReads, false},
    {"outstandingStoreWrites", CacheStatistics::kOutstandingStoreWrites, false},
    {"outstandingWrites", CacheStatistics::kOutstandingWrites, false},
    {"persistedInvalidations", CacheStatistics::kPersistedInvalidations, false},
    {"pinnedPages", CacheStatistics::kPinnedPages, false},
    {"prefetchBytes", CacheStatistics::kPrefetchBase + CacheStatistics::kTotalBytesRead, false},
    {"prefetchTime", CacheStatistics::kPrefetchBase + CacheStatistics::kTotalReadTime, false},
    {"prefetches", CacheStatistics::kPrefetchBase + CacheStatistics::kTotalReads, false},
    {"totalBackendWriteTime", CacheStatistics::kTotalBackendWriteTime, false},
    {"totalBackendWrites", CacheStatistics::kTotalBackendWrites, false},
    {"totalBytesHit", CacheStatistics::kTotalBytesHit, false},
    {"totalBytesMissed", CacheStatistics::kTotalBytesMissed, false},
    {"totalBytesRead", CacheStatistics::kTotalBytesRead, false},
    {"totalBytesWritten", CacheStatistics::kTotalBytesWritten, false},
    {"totalBytesWrittenBackend", CacheStatistics::kTotalBytesWrittenBackend, false},
    {"totalFailedPins", CacheStatistics::kTotalFailedPins, false},
    {"totalHitTime", CacheStatistics::kTotalHitTime, false},
    {"totalHits", CacheStatistics::kTotalHits, false},
    {"totalMissTime", CacheStatistics::kTotalMissTime, false},
    {"totalMisses", CacheStatistics::kTotalMisses, false},
    {"totalPins", CacheStatistics::kTotalPins, false},
    {"totalReadTime", CacheStatistics::kTotalReadTime, false},
    {"totalReads", CacheStatistics::kTotalReads, false},
    {"totalUnpins", CacheStatistics::kTotalUnpins, false},
    {"totalWriteTime", CacheStatistics::kTotalWriteTime, false},
    {"totalWrites", CacheStatistics::kTotalWrites, false},
    {"usedPages", CacheStatistics::kUsedPages, false},
};

// Reads a counter's 64 bits as a signed number. A balance that has dropped to -4096 is held as
// 18446744073709547520, and that is what the JSON would show without the cast.
int64_t Signed(const CachePerformance& performance, size_t counter) {
  return static_cast<int64_t>(performance.counters[counter]);
}

/// Without the key-order option the members come out sorted by key.
void Write(const Poco::JSON::Object& object, std::ostream* out) { object.stringify(*out, 4, 4); }

}  // namespace

CacheRest::CacheRest(ActorRef cache) : cache_(std::move(cache)) {}

CacheRest::~CacheRest() = default;

void CacheRest::HttpGet(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
                        std::istream* in, std::ostream* out) {
  if (path == "perf") {
    // One reply supplies the whole object, so the actor is not asked once for each member. With
    // the cache disabled the object still has all its keys, each with the value zero.
    const CachePerformance performance = CallExternal(kPriority, cache_, &CacheControl::GetCachePerformance);
    Poco::JSON::Object object;
    for (const PerfMember& member : kPerfMembers) {
      if (member.isSigned) {
        object.set(member.key, Signed(performance, member.counter));
      } else {
        object.set(member.key, performance.counters[member.counter]);
      }
    }
    Write(object, out);
    return;
  }
  if (path == "info") {
    const CacheInfo info = CallExternal(kPriority, cache_, &CacheControl::GetCacheInfo);
    // A second message: the cache may have changed in between.
    const CachePerformance performance = CallExternal(kPriority, cache_, &CacheControl::GetCachePerformance);
    Poco::JSON::Object object;
    object.set("availablePages", info.availablePages);
    object.set("backendWritesEnabled", info.backendWritesEnabled);
    // Taken from the second reply, like initializedPages and pinnedPages; the other members come
    // from the first. If the cache is switched off between the two, the object can show "enabled"
    // as true beside counters of zero.
    object.set("dirtyBytes", Signed(performance, CacheStatistics::kDirtyBytes));
    object.set("enabled", info.enabled);
    object.set("initializedPages", performance.counters[CacheStatistics::kInitializedPages]);
    object.set("maxConfiguredSize", info.maxConfiguredSize);
    object.set("maxPinnableSize", info.maxPinnableSize);
    object.set("pageSize", info.pageSize);
    object.set("pinnedPages", performance.counters[CacheStatistics::kPinnedPages]);
    object.set("totalPages", info.totalPages);
    Write(object, out);
    return;
  }
  DefaultHttpHandler(path, headers, parameters, in, out);
}

void CacheRest::HttpPut(const std::string& path, const HttpHeaders& headers, const HttpParameters& parameters,
                        std::istream* in, std::ostream* out) {
  if (path == "on") {
    // Looks at every parameter, wherever it stands, and at its name only, so "size" is refused
    // even with an empty value. The throw comes before EnableCache, and the cache keeps its
    // present state.
    const bool sized = std::any_of(parameters.begin(), parameters.end(),
                                   [](const auto& parameter) { return parameter.first == "size"; });
    if (sized) {
      ORVIK_THROW(InvalidArgumentException("The 'size' parameter is deprecated. Use the 'config' API."));
    }
    // Always opens with Reset, so a cache switched on from here does not reuse what its directory
    // held; Keep would open the existing content.
    CallExternal(kPriority, cache_, &CacheControl::EnableCache, CacheResetPolicy::Reset);
  } else if (path == "off") {
    // Flushing matters because a later "on" discards the content: dirty pages left behind by
    // NoFlush would be lost at that point. The request therefore also waits for the write-back.
    CallExternal(kPriority, cache_, &CacheControl::DisableCache, CacheControl::FlushPolicy::Flush);
  } else if (path == "drop") {
    CallExternal(kPriority, cache_, &CacheControl::DropCache);
  } else if (path == "prune") {
    // On a disabled cache this throws CacheStoppedException, and no JSON is written.
    const PruneResult result = CallExternal(kPriority, cache_, &CacheControl::PruneCache);
    Poco::JSON::Object object;
    // The reply counts in pages and the byte members are products: 10 reclaimed and 100 remaining
    // pages of 4096 bytes give bytesReclaimed 40960, newSizeBytes 409600 and newTotalPages 100.
    object.set("bytesReclaimed", result.reclaimedPages * result.pageSize);
    object.set("newSizeBytes", result.storePages * result.pageSize);
    object.set("newTotalPages", result.storePages);
    object.set("pagesReclaimed", result.reclaimedPages);
    Write(object, out);
  } else if (path == "writeBack") {
    // Only the first parameter counts: "state" in second place is refused, and anything after a
    // leading "state" is ignored. The test for an empty list must come first, because front() on
    // an empty list is undefined.
    if (parameters.empty() || parameters.front().first != "state") {
      ORVIK_THROW(InvalidArgumentException("'state' parameter is required"));
    }
    const std::string& state = parameters.front().second;
    // The value is matched exactly, so "Enabled" or "true" ends in the exception below. Enabling
    // also fails with the actor's InvalidStateException while the cache is disabled; that error
    // passes through to the service.
    if (state == "enabled") {
      CallExternal(kPriority, cache_, &CacheControl::EnableBackendWrites);
    } else if (state == "disabled") {
      CallExternal(kPriority, cache_, &CacheControl::DisableBackendWrites);
    } else {
      ORVIK_THROW(InvalidArgumentException("'state' should be parameter is required"));
    }
  } else if (path == "repinAll") {
    // Returns as soon as the unpin has been started, so a successful answer does not mean that the
    // data is pinned again. A second request while the unpin still runs fails with
    // InvalidStateException.
    CallExternal(kPriority, cache_, &CacheControl::ScheduleRepinAll);
  } else {
    DefaultHttpHandler(path, headers, parameters, in, out);
  }
}

}  // namespace BlockStore
