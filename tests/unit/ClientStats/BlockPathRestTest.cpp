// The statistics handlers of the block path and of the metadata store over
// one client's whole chain (file store with prefetcher, compressor, crypto
// store, data cache, log store, object-store scheduler, router, S3 store on
// the S3 server of the tests, client metadata store at the hub for tests),
// each served on its route by a real local REST service and asked over
// HTTP on 127.0.0.1: every read answers the members of its record, every
// command reaches its actor, bad requests change nothing, and a removed
// route answers 404.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "Actors/ActorCall.h"
#include "Actors/ActorSystem.h"
#include "BlockStore/LogStore/Actor/LogStore.h"
#include "BlockStore/LogStore/Actor/LogStoreRest.h"
#include "BlockStore/Pipeline/Compressor/BlockCompressor.h"
#include "BlockStore/Pipeline/CryptoStore/CryptoStore.h"
#include "BlockStore/Pipeline/Prefetching/PrefetchTypes.h"
#include "Client/Stats/BlockCompressorRest.h"
#include "Client/Stats/BlockStorePrefetcherRest.h"
#include "Client/Stats/CryptoStoreRest.h"
#include "Client/Stats/KeyStoreRest.h"
#include "Client/Stats/MetaStoreRest.h"
#include "Client/Stats/ObjectStoreSchedulerRest.h"
#include "Common/Exceptions.h"
#include "FileStoreChain.h"
#include "KeyStore/Common/KeyStoreStats.h"
#include "MetaStore/Interface/MetaStoreControlInternal.h"
#include "MetaStore/MetaStore/MetaStoreRecords.h"
#include "MetaStoreActors.h"
#include "ObjectStore/ObjectStoreScheduler/ObjectStoreScheduler.h"
#include "RandomBytes.h"
#include "StatsRestSupport.h"
#include "TempDir.h"
#include "ThrownBy.h"
#include "TestDeadline.h"

namespace {

using chain_test::ChainOptions;
using chain_test::ChainPeers;
using chain_test::FileStoreChain;
using stats_test::Figures;

constexpr uint64_t kBlock = 16384;
const FileId kFile(700, 1);
const SecureString kKey(32, 'k');

constexpr char kNotImplemented[] = "This operation is not implemented.";

Figures CryptoFigures(const BlockStore::CryptoPerformance& p) {
  return {{"concurrentDecrypts", p.concurrentDecrypts},
          {"concurrentEncrypts", p.concurrentEncrypts},
          {"totalBytesDecrypted", p.totalBytesDecrypted},
          {"totalBytesEncrypted", p.totalBytesEncrypted},
          {"totalDecryptFailures", p.totalDecryptFailures}};
}

Figures CompressionInfoFigures(const BlockStore::CompressionInfo& info) {
  return {{"concurrency", info.concurrency}, {"destageThreshold", info.destageThreshold}, {"enabled", info.enabled}};
}

Figures CompressorFigures(const BlockStore::CompressorPerformance& p) {
  return {{"concurrentCompresses", p.concurrentCompresses},
          {"concurrentDecompresses", p.concurrentDecompresses},
          {"totalCompressedBytes", p.totalCompressedBytes},
          {"totalCompressedBytesRead", p.totalCompressedBytesRead},
          {"totalCompressedBytesWritten", p.totalCompressedBytesWritten},
          {"totalUncompressedBytes", p.totalUncompressedBytes},
          {"totalUncompressedBytesRead", p.totalUncompressedBytesRead},
          {"totalUncompressedBytesWritten", p.totalUncompressedBytesWritten}};
}

Figures LogStoreFigures(const BlockStore::LogStorePerformance& p) {
  return {{"activeWrites", p.activeWrites},
          {"pendingCompletionWrites", p.pendingCompletionWrites},
          {"scheduledWrites", p.scheduledWrites},
          {"totalBytesRead", p.bytesRead},
          {"totalBytesWritten", p.bytesWritten},
          {"totalLayoutBytesRead", p.layoutBytesRead},
          {"totalLayoutBytesWritten", p.layoutBytesWritten},
          {"totalLayoutHits", p.layoutHits},
          {"totalLayoutMisses", p.layoutMisses},
          {"totalLayoutReads", p.layoutReads},
          {"totalLayoutWrites", p.layoutWrites},
          {"totalReadTime", p.readTime},
          {"totalReads", p.reads},
          {"totalWriteActiveTime", p.writeActiveTime},
          {"totalWritePendingCompletionTime", p.writePendingCompletionTime},
          {"totalWriteTime", p.writeTime},
          {"totalWrites", p.writes}};
}

Figures PrefetcherFigures(const BlockStore::PrefetcherPerformance& p) {
  return {{"activeProductiveBytes", p.activeProductiveBytes},
          {"activeProductivePrefetches", p.activeProductivePrefetches},
          {"activeTotalBytes", p.activeTotalBytes},
          {"activeTotalPrefetches", p.activeTotalPrefetches},
          {"directoryHits", p.directoryHits},
          {"hits", p.hits},
          {"maxIos", p.maxIos},
          {"objectHits", p.objectHits},
          {"outstandingIos", p.outstandingIos},
          {"outstandingMemPrefetches", p.outstandingMemPrefetches},
          {"outstandingOverlapPrefetches", p.outstandingOverlapPrefetches},
          {"outstandingPrefetches", p.outstandingPrefetches},
          {"prefetchStreams", p.prefetchStreams},
          {"prefetchers", p.prefetchers},
          {"streams", p.prefetchStreams},
          {"totalCacheMissBytes", p.totalCacheMissBytes},
          {"totalPrefetchBytes", p.totalPrefetchBytes},
          {"totalPrefetchIos", p.totalPrefetchIos},
          {"totalPrefetches", p.totalPrefetches},
          {"totalProductiveBytes", p.totalProductiveBytes},
          {"totalProductivePrefetches", p.totalProductivePrefetches},
          {"totalReads", p.totalReads},
          {"totalUnproductiveBytes", p.totalUnproductiveBytes},
          {"totalUnproductivePrefetches", p.totalUnproductivePrefetches}};
}

Figures SchedulerInfoFigures(const ObjectStoreInfo& info) {
  return {{"accessible", info.accessible},
          {"getLatencyThreshold", info.getLatencyLevel},
          {"getRateLimit", info.getWindow},
          {"putLatencyThreshold", info.putLatencyLevel},
          {"putRateLimit", info.putWindow}};
}

Figures SchedulerFigures(const ObjectStorePerformance& p) {
  return {{"activeDeleteObjectRequests", p.delete_.active},
          {"activeGetObjectRequests", p.get.active},
          {"activeListObjectsRequests", p.list.active},
          {"activePutObjectRequests", p.put.active},
          {"canceledGetObjectRequests", p.get.canceled},
          {"canceledPutObjectRequests", p.put.canceled},
          {"deleteObjectRequests", p.delete_.completed},
          {"failedDeleteObjectRequests", p.delete_.failed},
          {"failedGetObjectRequests", p.get.failed},
          {"failedListObjectsRequests", p.list.failed},
          {"failedPutObjectRequests", p.put.failed},
          {"getObjectRequests", p.get.completed},
          {"listObjectsRequests", p.list.completed},
          {"putObjectRequests", p.put.completed},
          {"scheduledDeleteObjectRequests", p.delete_.scheduled},
          {"scheduledGetObjectRequests", p.get.scheduled},
          {"scheduledListObjectsRequests", p.list.scheduled},
          {"scheduledPutObjectRequests", p.put.scheduled},
          {"totalDeleteObjectTime", p.delete_.totalTimeUs},
          {"totalGetBytes", p.totalGetBytes},
          {"totalGetObjectTime", p.get.totalTimeUs},
          {"totalListEntries", p.totalListEntries},
          {"totalListObjectsTime", p.list.totalTimeUs},
          {"totalPutBytes", p.totalPutBytes},
          {"totalPutObjectTime", p.put.totalTimeUs}};
}

Figures MetaStoreFigures(const MetaStorePerf& p) {
  Figures figures = {
      {"totalCacheFetches", p.totalCacheFetches},
      {"totalFailedCacheFetches", p.totalFailedCacheFetches},
      {"totalCachePrefetches", p.totalCachePrefetches},
      {"totalFailedCachePrefetches", p.totalFailedCachePrefetches},
      {"totalCacheFetchedRanges", p.totalCacheFetchedRanges},
      {"totalCachePrefetchedRanges", p.totalCachePrefetchedRanges},
      {"totalCacheFetchedRangesTime", p.totalCacheFetchedRangesTime},
      {"totalCachePrefetchedRangesTime", p.totalCachePrefetchedRangesTime},
      {"totalCacheFetchedKeys", p.totalCacheFetchedKeys},
      {"totalCachePrefetchedKeys", p.totalCachePrefetchedKeys},
      {"totalCacheHits", p.totalCacheHits},
      {"totalStaleMetaEvictions", p.totalStaleMetaEvictions},
      {"totalEvictedKeys", p.totalEvictedKeys},
      {"totalEvictedRanges", p.totalEvictedRanges},
      {"totalEvictionTime", p.totalEvictionTime},
      {"maxCacheSize", p.maxCacheSize},
      {"currentCacheSize", p.currentCacheSize},
      {"pinnedRangesCount", p.pinnedRangesCount},
      {"totalRangesCount", p.totalRangesCount},
      {"totalPushes", p.totalPushes},
      {"totalPulls", p.totalPulls},
      {"totalPushTime", p.totalPushTime},
      {"totalPullTime", p.totalPullTime},
      {"totalPushedKeys", p.totalPushedKeys},
      {"totalPulledKeys", p.totalPulledKeys},
      {"totalLocalUpdates", p.totalLocalUpdates},
      {"totalRemoteUpdates", p.totalRemoteUpdates},
      {"totalLocalUpdateKeys", p.totalLocalUpdateKeys},
      {"totalRemoteUpdateKeys", p.totalRemoteUpdateKeys},
      {"totalCachedKeysNotifications", p.totalCachedKeysNotifications},
      {"totalAllKeysNotifications", p.totalAllKeysNotifications},
      {"totalGCCollectedKeys", p.totalGCCollectedKeys},
      {"totalGCProcessedKeys", p.totalGCProcessedKeys},
      {"totalGCCommits", p.totalGCCommits},
      {"totalBrokenSyncIndexKeys", p.totalBrokenSyncIndexKeys},
      {"totoalFetchDataKeys", p.totalFetchDataKeys},
      {"totalFetchDataSize", p.totalFetchDataSize},
      {"currentFetchDataPercentage", p.currentFetchDataPercentage},
      {"totalMetaStoreGetIterators", p.storeStats.iteratorCount},
      {"totalMetaStoreGetPhysicalIterators", p.storeStats.snapshotIteratorCount},
      {"totalMetaStoreCommits", p.storeStats.commitCount},
      {"totalMetaStoreFlushes", p.storeStats.flushCount},
      {"totalMetaStoreOutstandingFlushes", p.storeStats.outstandingFlushes},
      {"totalMetaStoreGetIteratorTime", p.storeStats.iteratorMicros},
      {"totalMetaStoreGetPhysicalIteratorTime", p.storeStats.snapshotIteratorMicros},
      {"totalMetaStoreCommitTime", p.storeStats.commitMicros},
      {"totalMetaStoreFlushTime", p.storeStats.flushMicros},
      {"totalExitInternalPuts", p.adapter.internalPuts},
      {"totalExitInternalDeletes", p.adapter.internalDeletes},
      {"totalExitAppLiveKeys", p.adapter.appLiveKeys},
      {"totalExitAppDeletedKeys", p.adapter.appDeletedKeys},
      {"totalExitAppNonProductiveDeletes", p.adapter.appNonProductiveDeletes},
      {"totalExitAppPuts", p.adapter.appLiveKeys + p.adapter.appDeletedKeys + p.adapter.appNonProductiveDeletes},
      {"totalExitAppDeletes", p.adapter.appDeletes}};
  if (!p.syncTime.IsNil()) {
    figures["syncTime"] = static_cast<uint64_t>(p.syncTime.GetCounter());
  }
  return figures;
}

Figures MetaStoreInfoFigures(const MetaStoreInfo& info) {
  return {{"currentCacheSize", info.currentCacheSize},
          {"maxCacheSize", info.maxCacheSize},
          {"pinnedRangesCount", info.pinnedRangesCount},
          {"pinnedRangesLimit", info.pinnedRangesLimit}};
}

Figures KeyStoreFigures(const KeyStoreStats& s) {
  Figures figures = {{"aborts", s.aborts},
                     {"commits", s.commits},
                     {"deletes", s.deletes},
                     {"finds", s.finds},
                     {"getIterators", s.getIterators},
                     {"puts", s.puts},
                     {"totalCommitTime", s.totalCommitTime},
                     {"totalGetIteratorTime", s.totalGetIteratorTime}};
  if (s.lmdbStats) {
    figures["lmdbStats.branchPages"] = static_cast<uint64_t>(s.lmdbStats->branchPages);
    figures["lmdbStats.depth"] = static_cast<uint64_t>(s.lmdbStats->depth);
    figures["lmdbStats.entries"] = static_cast<uint64_t>(s.lmdbStats->entries);
    figures["lmdbStats.leafPages"] = static_cast<uint64_t>(s.lmdbStats->leafPages);
    figures["lmdbStats.mapSize"] = static_cast<uint64_t>(s.lmdbStats->mapSize);
    figures["lmdbStats.overflowPages"] = static_cast<uint64_t>(s.lmdbStats->overflowPages);
  }
  return figures;
}

class BlockPathRestTest : public ::testing::Test {
 protected:
  BlockPathRestTest() { chain_test::SetUpChainProcess(kBlock); }

  void SetUp() override {
    ASSERT_TRUE(peers_->Ready()) << "The S3 server did not start: run ./dev deps";
    ChainOptions options;
    options.node = 1;
    options.directory = dir_.Path() / "client";
    options.cacheSizeMiB = 64;
    chain_ = std::make_unique<FileStoreChain>(*peers_, options);
    compressor_ = chain_->System().GetActorRef("Compressor");
    crypto_ = chain_->System().GetActorRef("CryptoStore");
    ASSERT_NE(compressor_, nullptr);
    ASSERT_NE(crypto_, nullptr);
    service_.Add("objectstore", std::make_shared<ObjectStoreSchedulerRest>(chain_->Scheduler()));
    service_.Add("logstore", std::make_shared<BlockStore::LogStoreRest>(chain_->LogStore()));
    service_.Add("prefetcher", std::make_shared<BlockStore::BlockStorePrefetcherRest>(chain_->FileStore()));
    service_.Add("encryptor", std::make_shared<BlockStore::CryptoStoreRest>(crypto_));
    service_.Add("compressor", std::make_shared<BlockStore::BlockCompressorRest>(compressor_));
    service_.Add("metastore", std::make_shared<MetaStoreClientRest>(chain_->MetaStore()));
    service_.Add("keyStore", std::make_shared<KeyStoreRest>(chain_->MetaStore()));
  }

  /// A file written through the whole path, back in the bucket, and read
  /// again from there: every stage has counted something.
  void WriteAndReadBack() {
    // Half of it compresses, so the compressor counts its blocks.
    const std::string content = RandomBytes(3 * kBlock, 7) + std::string(3 * kBlock + 77, 'c');
    chain_->Create(kFile);
    chain_->Write(kFile, 0, content, kKey);
    chain_->FlushToStorage();
    chain_->Synchronize();
    chain_->DropCaches({kFile});
    ASSERT_EQ(chain_->Read(kFile, 0, content.size(), kKey), content);
  }

  ObjectStoreInfo SchedulerInfo() {
    return CallExternal(0, chain_->Scheduler(), &ObjectStoreSchedulerBase::GetInfo);
  }

  TempDir dir_;
  std::unique_ptr<ChainPeers> peers_ = std::make_unique<ChainPeers>();
  std::unique_ptr<FileStoreChain> chain_;
  ActorRef compressor_;
  ActorRef crypto_;
  // Stopped before the chain goes, so that no request is left on its actors.
  stats_test::StatsService service_;
};

TEST_F(BlockPathRestTest, EveryReadAnswersTheMembersOfItsRecordInKeyOrder) {
  WriteAndReadBack();
  const struct {
    const char* path;
    size_t members;
    std::function<Figures()> read;
  } reads[] = {
      {"encryptor/perf", 5,
       [&] { return CryptoFigures(CallExternal(0, crypto_, &BlockStore::CryptoStoreControl::GetPerformance)); }},
      {"compressor/info", 3,
       [&] {
         return CompressionInfoFigures(CallExternal(0, compressor_, &BlockStore::BlockCompressorControl::GetInfo));
       }},
      {"compressor/perf", 8,
       [&] {
         return CompressorFigures(CallExternal(0, compressor_, &BlockStore::BlockCompressorControl::GetPerformance));
       }},
      {"logstore/perf", 17,
       [&] {
         return LogStoreFigures(CallExternal(0, chain_->LogStore(), &BlockStore::LogStoreControl::GetPerformance));
       }},
      {"prefetcher/perf", 24,
       [&] {
         return PrefetcherFigures(
             CallExternal(0, chain_->FileStore(), &BlockStore::PrefetcherControl::GetPerformance));
       }},
      {"prefetcher/info", 1,
       [&] {
         return Figures{
             {"state", CallExternal(0, chain_->FileStore(), &BlockStore::PrefetcherControl::GetInfo).state}};
       }},
      {"objectstore/info", 5, [&] { return SchedulerInfoFigures(SchedulerInfo()); }},
      {"objectstore/perf", 29,
       [&] {
         return SchedulerFigures(CallExternal(0, chain_->Scheduler(), &ObjectStoreSchedulerBase::GetPerformance));
       }},
      {"metastore/stats", 0,
       [&] {
         return MetaStoreFigures(CallExternal(0, chain_->MetaStore(), &MetaStoreControlInternal::GetMetaStorePerf));
       }},
      {"metastore/info", 4,
       [&] {
         return MetaStoreInfoFigures(
             CallExternal(0, chain_->MetaStore(), &MetaStoreControlInternal::GetMetaStoreInfo));
       }},
      {"keyStore/stats", 0,
       [&] {
         return KeyStoreFigures(CallExternal(0, chain_->MetaStore(), &MetaStoreControlInternal::GetKeyStoreStats));
       }},
  };
  for (const auto& read : reads) {
    SCOPED_TRACE(read.path);
    const Figures before = read.read();
    const RestCallTest::Reply reply = service_.Call("GET", read.path);
    const Figures after = read.read();
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto object = stats_test::Parse(reply.body);
    if (read.members > 0) {
      EXPECT_EQ(object->size(), read.members);
    }
    stats_test::ExpectReplyBetween(reply.body, before, after);
  }

  // The counters the traffic above raised, as the replies show them.
  const auto compressor = stats_test::Parse(service_.Call("GET", "compressor/perf").body);
  EXPECT_GE(compressor->getValue<uint64_t>("totalUncompressedBytesWritten"), 3 * kBlock);
  EXPECT_GT(compressor->getValue<uint64_t>("totalUncompressedBytesRead"), 0u);
  const auto crypto = stats_test::Parse(service_.Call("GET", "encryptor/perf").body);
  EXPECT_GT(crypto->getValue<uint64_t>("totalBytesEncrypted"), 0u);
  EXPECT_GT(crypto->getValue<uint64_t>("totalBytesDecrypted"), 0u);
  const auto log = stats_test::Parse(service_.Call("GET", "logstore/perf").body);
  EXPECT_GE(log->getValue<uint64_t>("totalWrites"), 1u);
  EXPECT_GE(log->getValue<uint64_t>("totalReads"), 1u);
  const auto scheduler = stats_test::Parse(service_.Call("GET", "objectstore/perf").body);
  EXPECT_GE(scheduler->getValue<uint64_t>("putObjectRequests"), 1u);
  EXPECT_GE(scheduler->getValue<uint64_t>("getObjectRequests"), 1u);
  EXPECT_GT(scheduler->getValue<uint64_t>("totalGetBytes"), 0u);

  // Each latency array has one count per band, and the bands of the reads
  // count every read that finished.
  const ObjectStorePerformance performance =
      CallExternal(0, chain_->Scheduler(), &ObjectStoreSchedulerBase::GetPerformance);
  for (const char* name : {"getLatencies", "putLatencies", "deleteLatencies", "listLatencies"}) {
    const Poco::JSON::Array::Ptr bands = scheduler->getArray(name);
    ASSERT_FALSE(bands.isNull()) << name;
    EXPECT_EQ(bands->size(), performance.get.latencies.Counts().size()) << name;
  }
  const Poco::JSON::Array::Ptr getBands = scheduler->getArray("getLatencies");
  for (size_t band = 0; band < getBands->size(); ++band) {
    EXPECT_EQ(getBands->getElement<uint64_t>(static_cast<unsigned int>(band)),
              performance.get.latencies.Counts()[band])
        << band;
  }

  // The metadata store's reply: the sum of the application exits, and the
  // sync time after the push above.
  const auto meta = stats_test::Parse(service_.Call("GET", "metastore/stats").body);
  EXPECT_EQ(meta->getValue<uint64_t>("totalExitAppPuts"),
            meta->getValue<uint64_t>("totalExitAppLiveKeys") + meta->getValue<uint64_t>("totalExitAppDeletedKeys") +
                meta->getValue<uint64_t>("totalExitAppNonProductiveDeletes"));
  EXPECT_GT(meta->getValue<uint64_t>("totalExitAppLiveKeys"), 0u);
  EXPECT_EQ(meta->size(), meta->has("syncTime") ? 55u : 54u);
  EXPECT_GE(meta->getValue<uint64_t>("totalPushes"), 1u);
  const auto keyStore = stats_test::Parse(service_.Call("GET", "keyStore/stats").body);
  ASSERT_TRUE(keyStore->has("lmdbStats")) << "the client's store is an LMDB file";
  EXPECT_EQ(keyStore->size(), 9u);
  EXPECT_GT(keyStore->getObject("lmdbStats")->getValue<uint64_t>("entries"), 0u);
}

TEST_F(BlockPathRestTest, ThePrefetcherSwitchReachesTheStage) {
  const std::vector<std::pair<const char*, bool>> switches = {
      {"off", false}, {"on", true}, {"on", true}, {"off", false}};
  for (const auto& [command, enabled] : switches) {
    SCOPED_TRACE(command);
    const RestCallTest::Reply reply = service_.Call("PUT", std::string("prefetcher/") + command);
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, "");
    EXPECT_EQ(CallExternal(0, chain_->FileStore(), &BlockStore::PrefetcherControl::IsEnabled), enabled);
    const bool effective = CallExternal(0, chain_->FileStore(), &BlockStore::PrefetcherControl::GetInfo).state;
    EXPECT_FALSE(!enabled && effective) << "switched off, the prefetcher does not prefetch";
    const auto info = stats_test::Parse(service_.Call("GET", "prefetcher/info").body);
    EXPECT_EQ(info->getValue<bool>("state"), effective);
  }

  // Switched on while the data cache holds prefetching off: the state the
  // route reports is the effective one.
  CallExternal(0, chain_->FileStore(), &BlockStore::PrefetcherControl::SetCacheAvailable, false);
  ASSERT_EQ(service_.Call("PUT", "prefetcher/on").status, 200);
  EXPECT_FALSE(stats_test::Parse(service_.Call("GET", "prefetcher/info").body)->getValue<bool>("state"));
  // The switch the request set holds once the cache lets it act.
  CallExternal(0, chain_->FileStore(), &BlockStore::PrefetcherControl::SetCacheAvailable, true);
  EXPECT_TRUE(stats_test::Parse(service_.Call("GET", "prefetcher/info").body)->getValue<bool>("state"));
}

TEST_F(BlockPathRestTest, TheSchedulersConfigurationTakesTheLimitsItCarries) {
  const ObjectStoreInfo initial = SchedulerInfo();
  const struct {
    RestCallTest::QueryParameters parameters;
    uint32_t getMax;
    uint32_t putMax;
  } cases[] = {
      // Nothing that is a limit: nothing sent.
      {{}, initial.getMaxRequests, initial.putMaxRequests},
      {{{"MaxRetryTime", "5"}, {"getmaxrequests", "2"}, {"other", "x"}},
       initial.getMaxRequests,
       initial.putMaxRequests},
      // An addend alone is dropped.
      {{{"getCongestionIncreaseAddend", "1.5"}}, initial.getMaxRequests, initial.putMaxRequests},
      {{{"getMaxRequests", "3"}}, 3, initial.putMaxRequests},
      {{{"putMaxRequests", "4"}, {"maxRetryTime", "1000"}}, 3, 4},
      // The later value of a name wins; a maximum with an addend alone sends
      // the maximum.
      {{{"getMaxRequests", "9"}, {"getMaxRequests", "5"}, {"getCongestionIncreaseAddend", "2"}}, 5, 4},
      {{{"maxRetryTime", "-1"}, {"getMaxRequests", "6"}, {"putMaxRequests", "7"}}, 6, 7},
  };
  for (const auto& c : cases) {
    const RestCallTest::Reply reply = service_.Call("PUT", "objectstore/config", c.parameters);
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, "");
    const ObjectStoreInfo info = SchedulerInfo();
    EXPECT_EQ(info.getMaxRequests, c.getMax);
    EXPECT_EQ(info.putMaxRequests, c.putMax);
  }
  const auto reported = stats_test::Parse(service_.Call("GET", "objectstore/info").body);
  EXPECT_LE(reported->getValue<uint32_t>("getRateLimit"), 6u);
}

// An addend or factor that the congestion window cannot live with (not a
// number, infinite, an addend of 0 or less, a factor of 1 or less) is refused
// with 400 and the request changes nothing: such a window would stop every
// call of its direction, or let more than the connection limit run.
TEST_F(BlockPathRestTest, TheSchedulersConfigurationRefusesCongestionValuesTheWindowCannotLiveWith) {
  const ObjectStoreInfo initial = SchedulerInfo();
  const struct {
    const char* addendName;
    const char* addend;
    const char* factorName;
    const char* factor;
    const char* maxName;
  } cases[] = {
      {"putCongestionIncreaseAddend", "nan", "putCongestionDecreaseFactor", "2", "putMaxRequests"},
      {"putCongestionIncreaseAddend", "-0.5", "putCongestionDecreaseFactor", "2", "putMaxRequests"},
      {"putCongestionIncreaseAddend", "0", "putCongestionDecreaseFactor", "2", "putMaxRequests"},
      {"putCongestionIncreaseAddend", "inf", "putCongestionDecreaseFactor", "2", "putMaxRequests"},
      {"putCongestionIncreaseAddend", "0.1", "putCongestionDecreaseFactor", "0.5", "putMaxRequests"},
      {"putCongestionIncreaseAddend", "0.1", "putCongestionDecreaseFactor", "1", "putMaxRequests"},
      {"putCongestionIncreaseAddend", "0.1", "putCongestionDecreaseFactor", "-infinity", "putMaxRequests"},
      {"getCongestionIncreaseAddend", "NaN", "getCongestionDecreaseFactor", "2", "getMaxRequests"},
      {"getCongestionIncreaseAddend", "1", "getCongestionDecreaseFactor", "nan", "getMaxRequests"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.addend) + " " + c.factor);
    const RestCallTest::Reply reply = service_.Call(
        "PUT", "objectstore/config", {{c.maxName, "3"}, {c.addendName, c.addend}, {c.factorName, c.factor}});
    EXPECT_EQ(reply.status, 400) << reply.body;
    const ObjectStoreInfo info = SchedulerInfo();
    EXPECT_EQ(info.getMaxRequests, initial.getMaxRequests) << "nothing of the request was applied";
    EXPECT_EQ(info.putMaxRequests, initial.putMaxRequests) << "nothing of the request was applied";
    EXPECT_EQ(info.getWindow, initial.getWindow);
    EXPECT_EQ(info.putWindow, initial.putWindow);
  }
  // Values in range pass the route and reach the scheduler, which in this
  // chain runs without congestion control and says so.
  const RestCallTest::Reply reply = service_.Call(
      "PUT", "objectstore/config", {{"putCongestionIncreaseAddend", "0.5"}, {"putCongestionDecreaseFactor", "1.5"}});
  EXPECT_EQ(reply.body, "Congestion control strategy is not AIMD");
}

TEST_F(BlockPathRestTest, DownAndUpMoveTheSchedulersConnection) {
  ASSERT_TRUE(SchedulerInfo().accessible);
  RestCallTest::Reply reply = service_.Call("PUT", "objectstore/down");
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_FALSE(SchedulerInfo().accessible);
  EXPECT_FALSE(stats_test::Parse(service_.Call("GET", "objectstore/info").body)->getValue<bool>("accessible"));
  reply = service_.Call("PUT", "objectstore/up");
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, "");
  EXPECT_TRUE(SchedulerInfo().accessible);
  EXPECT_TRUE(stats_test::Parse(service_.Call("GET", "objectstore/info").body)->getValue<bool>("accessible"));
}

TEST_F(BlockPathRestTest, DropEmptiesTheMetadataCache) {
  WriteAndReadBack();
  const MetaStoreInfo filled = CallExternal(0, chain_->MetaStore(), &MetaStoreControlInternal::GetMetaStoreInfo);
  ASSERT_GT(filled.currentCacheSize, 0u);
  const RestCallTest::Reply reply = service_.Call("PUT", "metastore/drop");
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, "");
  const auto info = stats_test::Parse(service_.Call("GET", "metastore/info").body);
  EXPECT_LT(info->getValue<uint64_t>("currentCacheSize"), filled.currentCacheSize);
  EXPECT_EQ(info->getValue<uint64_t>("currentCacheSize"),
            CallExternal(0, chain_->MetaStore(), &MetaStoreControlInternal::GetMetaStoreInfo).currentCacheSize);
}

TEST_F(BlockPathRestTest, DropOnAStoreWithoutCacheIsNotImplemented) {
  // A hub's metadata store holds no cache stage.
  const ActorRef hubStore = StoreActorsTest::StartHubStore(
      chain_->System(), StoreActorsTest::OpenTupleLmdb(dir_.Path() / "plain"), "PlainStore");
  service_.Add("plainStore", std::make_shared<MetaStoreClientRest>(hubStore));
  const RestCallTest::Reply dropped = service_.Call("PUT", "plainStore/drop");
  EXPECT_EQ(dropped.status, 405) << dropped.body;
  EXPECT_EQ(dropped.body, kNotImplemented);
  const RestCallTest::Reply stats = service_.Call("GET", "plainStore/stats");
  EXPECT_EQ(stats.status, 200) << stats.body;
  EXPECT_EQ(stats_test::Parse(stats.body)->getValue<uint64_t>("currentCacheSize"), 0u);
}

TEST_F(BlockPathRestTest, BadRequestsAreRefusedAndChangeNothing) {
  // The plain metadata-store handler serves nothing at all.
  service_.Add("plainMetastore", std::make_shared<MetaStoreRest>(chain_->MetaStore()));
  ASSERT_EQ(service_.Call("PUT", "objectstore/config", {{"getMaxRequests", "3"}, {"putMaxRequests", "3"}}).status,
            200);
  const std::string badCast = "bad lexical cast: source type value could not be interpreted as target";
  const struct {
    const char* method;
    const char* path;
    RestCallTest::QueryParameters parameters;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "encryptor/perf/", {}, 405, kNotImplemented},
      {"GET", "encryptor/PERF", {}, 405, kNotImplemented},
      {"GET", "encryptor", {}, 405, kNotImplemented},
      {"PUT", "encryptor/perf", {}, 405, kNotImplemented},
      {"POST", "compressor/info", {}, 405, kNotImplemented},
      {"PUT", "compressor/info", {}, 405, kNotImplemented},
      {"DELETE", "logstore/perf", {}, 405, kNotImplemented},
      {"PUT", "logstore/perf", {}, 405, kNotImplemented},
      {"POST", "prefetcher/on", {}, 405, kNotImplemented},
      {"PUT", "prefetcher/ON", {}, 405, kNotImplemented},
      {"GET", "prefetcher/on", {}, 405, kNotImplemented},
      {"GET", "metastore/drop", {}, 405, kNotImplemented},
      {"PUT", "metastore/stats", {}, 405, kNotImplemented},
      {"DELETE", "metastore/info", {}, 405, kNotImplemented},
      {"GET", "keyStore/vksStats", {}, 405, kNotImplemented},
      {"GET", "plainMetastore/stats", {}, 405, kNotImplemented},
      {"PUT", "plainMetastore/drop", {}, 405, kNotImplemented},
      {"POST", "objectstore/config", {{"getMaxRequests", "1"}}, 405, kNotImplemented},
      {"DELETE", "objectstore/up", {}, 405, kNotImplemented},
      {"GET", "objectstore/config", {}, 405, kNotImplemented},
      {"PUT", "objectstore/config", {{"getMaxRequests", "many"}}, 400, badCast},
      {"PUT", "objectstore/config", {{"putMaxRequests", ""}}, 400, badCast},
      {"PUT", "objectstore/config", {{"getMaxRequests", "4294967296"}}, 400, badCast},
      {"PUT",
       "objectstore/config",
       {{"getMaxRequests", "1"}, {"putCongestionDecreaseFactor", "0.5x"}},
       400,
       badCast},
      {"PUT", "objectstore/config", {{"maxRetryTime", "10"}, {"putMaxRequests", "x"}}, 400, badCast},
      // Refused by the scheduler: the PUT record is not sent after it.
      {"PUT",
       "objectstore/config",
       {{"getMaxRequests", "0"}, {"putMaxRequests", "9"}},
       400,
       "Max requests cannot be smaller than min requests."},
      {"PUT",
       "objectstore/config",
       {{"getCongestionIncreaseAddend", "1"}, {"getCongestionDecreaseFactor", "1.5"}, {"putMaxRequests", "9"}},
       400,
       "Congestion control strategy is not AIMD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const RestCallTest::Reply reply = service_.Call(c.method, c.path, c.parameters);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_NE(reply.body.find(c.body), std::string::npos) << reply.body;
    EXPECT_EQ(reply.body.find('{'), std::string::npos) << "no partial reply: " << reply.body;
    const ObjectStoreInfo info = SchedulerInfo();
    EXPECT_EQ(info.getMaxRequests, 3u);
    EXPECT_EQ(info.putMaxRequests, 3u);
  }
  EXPECT_TRUE(CallExternal(0, chain_->FileStore(), &BlockStore::PrefetcherControl::IsEnabled));
}

TEST_F(BlockPathRestTest, AStoppedComponentFailsItsRequestsAndTheHandlerGoesOnServing) {
  chain_->System().StopActor(crypto_, test_support::kDeadline);
  for (int attempt = 0; attempt < 2; ++attempt) {
    const RestCallTest::Reply reply = service_.Call("GET", "encryptor/perf");
    EXPECT_EQ(reply.status, 400) << reply.body;
    EXPECT_EQ(reply.body, "ActorStoppedException");
  }
  EXPECT_EQ(service_.Call("GET", "compressor/info").status, 200) << "the other routes are not touched";
}

TEST_F(BlockPathRestTest, ARemovedRouteAnswersNotFound) {
  const char* const routes[][2] = {{"objectstore", "info"}, {"logstore", "perf"},   {"prefetcher", "info"},
                                   {"encryptor", "perf"},   {"compressor", "info"}, {"metastore", "info"},
                                   {"keyStore", "stats"}};
  for (const auto& [route, path] : routes) {
    const std::string target = std::string(route) + "/" + path;
    EXPECT_EQ(service_.Call("GET", target).status, 200) << target;
    service_.Remove(route);
    EXPECT_EQ(service_.Call("GET", target).status, 404) << target;
  }
  // A request that found its handler just before the removal is refused.
  auto handler = std::make_shared<ObjectStoreSchedulerRest>(chain_->Scheduler());
  service_.Add("objectstore", handler);
  service_.Remove("objectstore");
  std::ostringstream out;
  ExpectWrapped<InvalidStateException>([&] { handler->HandleGet("info", {}, {}, nullptr, &out); },
                                       "Calling a stopped handler");
  EXPECT_EQ(out.str(), "");
}

}  // namespace
