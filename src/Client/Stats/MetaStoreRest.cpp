#include "Client/Stats/MetaStoreRest.h"

#include <ostream>
#include <utility>

#include <Poco/JSON/Object.h>

#include "Actors/ActorCall.h"
#include "MetaStore/Interface/MetaStoreCacheControl.h"
#include "MetaStore/Interface/MetaStoreControlInternal.h"
#include "MetaStore/MetaStore/MetaStoreRecords.h"

namespace {

// The performance record is asked for ahead of the store's ordinary work, so
// that a busy store still reports promptly.
constexpr MessagePriority kStatsPriority = 10;

void WritePerformance(const MetaStorePerf& p, std::ostream* out) {
  // No options: the members come out in ascending byte order of their keys.
  Poco::JSON::Object object;
  object.set("totalCacheFetches", p.totalCacheFetches);
  object.set("totalFailedCacheFetches", p.totalFailedCacheFetches);
  object.set("totalCachePrefetches", p.totalCachePrefetches);
  object.set("totalFailedCachePrefetches", p.totalFailedCachePrefetches);
  object.set("totalCacheFetchedRanges", p.totalCacheFetchedRanges);
  object.set("totalCachePrefetchedRanges", p.totalCachePrefetchedRanges);
  object.set("totalCacheFetchedRangesTime", p.totalCacheFetchedRangesTime);
  object.set("totalCachePrefetchedRangesTime", p.totalCachePrefetchedRangesTime);
  object.set("totalCacheFetchedKeys", p.totalCacheFetchedKeys);
  object.set("totalCachePrefetchedKeys", p.totalCachePrefetchedKeys);
  object.set("totalCacheHits", p.totalCacheHits);
  object.set("totalStaleMetaEvictions", p.totalStaleMetaEvictions);
  object.set("totalEvictedKeys", p.totalEvictedKeys);
  object.set("totalEvictedRanges", p.totalEvictedRanges);
  object.set("totalEvictionTime", p.totalEvictionTime);
  object.set("maxCacheSize", p.maxCacheSize);
  object.set("currentCacheSize", p.currentCacheSize);
  object.set("pinnedRangesCount", p.pinnedRangesCount);
  object.set("totalRangesCount", p.totalRangesCount);
  object.set("totalPushes", p.totalPushes);
  object.set("totalPulls", p.totalPulls);
  object.set("totalPushTime", p.totalPushTime);
  object.set("totalPullTime", p.totalPullTime);
  object.set("totalPushedKeys", p.totalPushedKeys);
  object.set("totalPulledKeys", p.totalPulledKeys);
  object.set("totalLocalUpdates", p.totalLocalUpdates);
  object.set("totalRemoteUpdates", p.totalRemoteUpdates);
  object.set("totalLocalUpdateKeys", p.totalLocalUpdateKeys);
  object.set("totalRemoteUpdateKeys", p.totalRemoteUpdateKeys);
  object.set("totalCachedKeysNotifications", p.totalCachedKeysNotifications);
  object.set("totalAllKeysNotifications", p.totalAllKeysNotifications);
  object.set("totalGCCollectedKeys", p.totalGCCollectedKeys);
  object.set("totalGCProcessedKeys", p.totalGCProcessedKeys);
  object.set("totalGCCommits", p.totalGCCommits);
  object.set("totalBrokenSyncIndexKeys", p.totalBrokenSyncIndexKeys);
  // The key keeps the spelling the tools reading this report know.
  object.set("totoalFetchDataKeys", p.totalFetchDataKeys);
  object.set("totalFetchDataSize", p.totalFetchDataSize);
  // Widened so that the percentage is written as a number, never a character.
  object.set("currentFetchDataPercentage", static_cast<unsigned int>(p.currentFetchDataPercentage));
  if (!p.syncTime.IsNil()) {
    object.set("syncTime", p.syncTime.GetCounter());
  }
  object.set("totalMetaStoreGetIterators", p.storeStats.iteratorCount);
  object.set("totalMetaStoreGetPhysicalIterators", p.storeStats.snapshotIteratorCount);
  object.set("totalMetaStoreCommits", p.storeStats.commitCount);
  object.set("totalMetaStoreFlushes", p.storeStats.flushCount);
  object.set("totalMetaStoreOutstandingFlushes", p.storeStats.outstandingFlushes);
  object.set("totalMetaStoreGetIteratorTime", p.storeStats.iteratorMicros);
  object.set("totalMetaStoreGetPhysicalIteratorTime", p.storeStats.snapshotIteratorMicros);
  object.set("totalMetaStoreCommitTime", p.storeStats.commitMicros);
  object.set("totalMetaStoreFlushTime", p.storeStats.flushMicros);
  object.set("totalExitInternalPuts", p.adapter.internalPuts);
  object.set("totalExitInternalDeletes", p.adapter.internalDeletes);
  object.set("totalExitAppLiveKeys", p.adapter.appLiveKeys);
  object.set("totalExitAppDeletedKeys", p.adapter.appDeletedKeys);
  object.set("totalExitAppNonProductiveDeletes", p.adapter.appNonProductiveDeletes);
  // The one figure made here: every application put that left the store,
  // whatever its kind (unsigned, so a sum past 2^64 wraps).
  object.set("totalExitAppPuts",
             p.adapter.appLiveKeys + p.adapter.appDeletedKeys + p.adapter.appNonProductiveDeletes);
  object.set("totalExitAppDeletes", p.adapter.appDeletes);
  object.stringify(*out, 4);
}

void WriteInfo(const MetaStoreInfo& info, std::ostream* out) {
  Poco::JSON::Object object;
  object.set("currentCacheSize", info.currentCacheSize);
  object.set("maxCacheSize", info.maxCacheSize);
  object.set("pinnedRangesCount", info.pinnedRangesCount);
  object.set("pinnedRangesLimit", info.pinnedRangesLimit);
  object.stringify(*out, 4);
}

}  // namespace

MetaStoreRest::MetaStoreRest(ActorRef metaStore) : metaStore_(std::move(metaStore)) {}

MetaStoreRest::~MetaStoreRest() = default;

MetaStoreClientRest::MetaStoreClientRest(ActorRef metaStore) : MetaStoreRest(std::move(metaStore)) {}

MetaStoreClientRest::~MetaStoreClientRest() = default;

void MetaStoreClientRest::HttpGet(const std::string& path, const HttpHeaders& headers,
                                  const HttpParameters& parameters, std::istream* in, std::ostream* out) {
  if (path == "stats") {
    WritePerformance(CallExternal(kStatsPriority, MetaStore(), &MetaStoreControlInternal::GetMetaStorePerf), out);
  } else if (path == "info") {
    WriteInfo(CallExternal(0, MetaStore(), &MetaStoreControlInternal::GetMetaStoreInfo), out);
  } else {
    DefaultHttpHandler(path, headers, parameters, in, out);
  }
}

void MetaStoreClientRest::HttpPut(const std::string& path, const HttpHeaders& headers,
                                  const HttpParameters& parameters, std::istream* in, std::ostream* out) {
  if (path == "drop") {
    CallExternal(0, MetaStore(), &MetaStoreCacheControl::DropCache);
  } else {
    DefaultHttpHandler(path, headers, parameters, in, out);
  }
}
