// The router over real stores: S3 stores against the S3 server of the tests,
// the cache stores through the remote cache peer, a caching HTTP proxy in
// front of that server which says whether it had a read. Health checks run
// when the test asks or delivers the delayed one the router armed.
#include "ObjectStore/ObjectStoreRouter/ObjectStoreRouter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LogCapture.h"
#include "RouterTestSupport.h"
#include "ThrownBy.h"

namespace router_test {
namespace {

const std::string kData = "the bytes of one block, read through the router";

class ObjectStoreRouterTest : public RouterFixture {
 protected:
  /// A router whose first health check has found both paths.
  ActorRef StartedRouter(const Configuration& configuration) {
    const ActorRef router = MakeRouter(configuration);
    Put(router, bucket_, "block", kData);
    AwaitFirstCheck(router);
    return router;
  }
};

TEST_F(ObjectStoreRouterTest, ThroughTheCacheTheFirstReadMissesAndTheNextHits) {
  LogCapture log;
  const ActorRef router = StartedRouter(CacheAt());
  EXPECT_EQ(Stats(router), RouterStats{});
  const Read first = GetThrough(router, "block", 4, 10);
  EXPECT_EQ(first.data, kData.substr(4, 10));
  EXPECT_TRUE(first.servedByCache);
  EXPECT_FALSE(first.cacheHit);
  const Read second = GetThrough(router, "block", 4, 10);
  EXPECT_EQ(second.data, kData.substr(4, 10));
  EXPECT_TRUE(second.servedByCache);
  EXPECT_TRUE(second.cacheHit);
  StoreGetStats expected;
  expected.cacheGets = 2;
  expected.cacheGetTotalBytes = 20;
  expected.cacheHits = 1;
  expected.cacheMisses = 1;
  EXPECT_EQ(Stats(router).objectStore, expected);
  EXPECT_EQ(Stats(router).httpStore, StoreGetStats{});
  EXPECT_EQ(cache_.Stats().hits, 1);
  EXPECT_EQ(log.Count("Started with policy: PreferCache"), 1) << log.Joined();
  EXPECT_EQ(log.Count("Direct connection established"), 1) << log.Joined();
  EXPECT_EQ(log.Count("Cache connection established"), 1) << log.Joined();
}

TEST_F(ObjectStoreRouterTest, ReadsWithoutFlagsOfTheCallerCountWhatTheStoreReports) {
  const ActorRef router = StartedRouter(CacheAt());
  std::vector<char> memory(kData.size());
  BasicMutableBuffer buffer(memory.data(), memory.size());
  for (int i = 0; i < 2; ++i) {
    const MemRange range =
        On(router, &ObjectStore::GetObject, bucket_, std::string("block"), &buffer, uint64_t{0}, GetObjectOptions());
    EXPECT_EQ(std::string(range.Data(), range.Size()), kData);
  }
  EXPECT_EQ(Stats(router).objectStore.cacheMisses, 1u);
  EXPECT_EQ(Stats(router).objectStore.cacheHits, 1u);
  EXPECT_EQ(Stats(router).objectStore.cacheGetTotalBytes, 2 * kData.size());
}

TEST_F(ObjectStoreRouterTest, AFailingCacheReadIsServedDirectlyAndLaterReadsStayDirect) {
  const ActorRef router = StartedRouter(CacheAt());
  LogCapture log(name_);
  cache_.Fail();
  const Read fallen = GetThrough(router, "block", 0, 8);
  EXPECT_EQ(fallen.data, kData.substr(0, 8));
  EXPECT_FALSE(fallen.servedByCache);
  EXPECT_EQ(GetThrough(router, "block", 8, 8).data, kData.substr(8, 8));
  StoreGetStats expected;
  expected.directGets = 2;
  expected.directGetTotalBytes = 16;
  expected.cacheGetFallbacks = 1;
  EXPECT_EQ(Stats(router).objectStore, expected);
  // The second read did not try the cache.
  EXPECT_EQ(cache_.Stats().failed, 1);
  EXPECT_EQ(log.Count(static_cast<int>(LogLevel::kWarning), "Cache GetObject failed, falling back to direct: "), 1)
      << log.Joined();
  // Once a probe finds the cache again, reads go through it.
  cache_.Forward();
  CheckHealth(router);
  EXPECT_TRUE(GetThrough(router, "block", 0, 8).servedByCache);
  EXPECT_EQ(Stats(router).objectStore.cacheGets, 1u);
}

TEST_F(ObjectStoreRouterTest, AStoppedCacheIsFoundLostByTheNextCheckAndReadsGoDirect) {
  const ActorRef router = StartedRouter(CacheAt());
  LogCapture log(name_);
  cache_.Stop();
  DeliverHeldCheck(router);
  EXPECT_EQ(log.Count(static_cast<int>(LogLevel::kWarning), "Cache connection lost"), 1) << log.Joined();
  const Read read = GetThrough(router, "block", 0, kData.size());
  EXPECT_EQ(read.data, kData);
  EXPECT_FALSE(read.servedByCache);
  const RouterStats stats = Stats(router);
  EXPECT_EQ(stats.objectStore.cacheGets, 0u);
  EXPECT_EQ(stats.objectStore.cacheGetFallbacks, 0u);
  EXPECT_EQ(stats.objectStore.directGets, 1u);
  // A read that must come from the cache has nowhere to go.
  EXPECT_EQ(MessageOf<ObjectStoreInaccessibleException>([&] { GetThrough(router, "block", 0, 4, true); }),
            "Object store is not accessible.");
  // Only the change was logged.
  DeliverHeldCheck(router);
  EXPECT_EQ(log.Count("Cache connection lost"), 1) << log.Joined();
}

TEST_F(ObjectStoreRouterTest, AReadDuringAStoppedCacheFallsBackWhenTheDirectPathIsKnown) {
  const ActorRef router = StartedRouter(CacheAt());
  cache_.Stop();
  const Read read = GetThrough(router, "block", 0, 4);
  EXPECT_EQ(read.data, kData.substr(0, 4));
  EXPECT_FALSE(read.servedByCache);
  EXPECT_EQ(Stats(router).objectStore.cacheGetFallbacks, 1u);
  EXPECT_EQ(Stats(router).objectStore.directGets, 1u);
}

TEST_F(ObjectStoreRouterTest, WithoutALocationNoReadTouchesTheCache) {
  LogCapture log;
  const ActorRef router = StartedRouter(std::nullopt);
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(GetThrough(router, "block", 0, 5).servedByCache);
  }
  EXPECT_EQ(Stats(router).objectStore.directGets, 3u);
  EXPECT_EQ(cache_.Stats().forwarded, 0);
  EXPECT_EQ(MessageOf<ObjectStoreInaccessibleException>([&] { GetThrough(router, "block", 0, 4, true); }),
            "Object store is not accessible.");
  EXPECT_EQ(log.Count("Started with policy: DirectOnly"), 1) << log.Joined();
  EXPECT_EQ(log.Count("Cache connection"), 0) << log.Joined();
}

TEST_F(ObjectStoreRouterTest, AnUnreachableObjectStoreRefusesReadsWithoutTryingIt) {
  // Nothing listens on the direct endpoint: the peer is started and stopped.
  RemoteCachePeer gone(ORVIK_REMOTE_CACHE_PEER);
  const std::string endpoint = gone.Endpoint();
  gone.Stop();
  LogCapture log;
  const ActorRef router = MakeRouter(std::nullopt, endpoint);
  EXPECT_EQ(MessageOf<ObjectStoreInaccessibleException>([&] { GetThrough(router, "block", 0, 4); }),
            "Object store is not accessible.");
  EXPECT_EQ(log.Count(static_cast<int>(LogLevel::kWarning), "Direct connection lost"), 1) << log.Joined();
  EXPECT_EQ(Stats(router), RouterStats{});
  // Under DirectOnly a failed probe fails the check.
  EXPECT_THROW(CheckHealth(router), S3StoreErrorException);
}

TEST_F(ObjectStoreRouterTest, ALocationArrivingLaterSwitchesThePolicyAndTheNextCheckOpensTheCache) {
  LogCapture log;
  const ActorRef router = StartedRouter(std::nullopt);
  On(router, &RemoteCacheControl::ChangedRemoteCacheConfiguration, CacheAt());
  EXPECT_EQ(log.Count("Changed policy to: PreferCache"), 1) << log.Joined();
  // The cache path has never been probed: reads stay direct until it is.
  EXPECT_FALSE(GetThrough(router, "block", 0, 4).servedByCache);
  DeliverHeldCheck(router);
  EXPECT_TRUE(GetThrough(router, "block", 0, 4).servedByCache);
  // Another location keeps the policy and logs nothing.
  On(router, &RemoteCacheControl::ChangedRemoteCacheConfiguration,
     Configuration(RemoteCacheConfiguration{cache_.Endpoint(), false}));
  EXPECT_EQ(log.Count("Changed policy to:"), 1) << log.Joined();
  On(router, &RemoteCacheControl::ChangedRemoteCacheConfiguration, Configuration());
  EXPECT_EQ(log.Count("Changed policy to: DirectOnly"), 1) << log.Joined();
  const int forwarded = cache_.Stats().forwarded;
  EXPECT_FALSE(GetThrough(router, "block", 0, 4).servedByCache);
  EXPECT_EQ(cache_.Stats().forwarded, forwarded);
  const RouterStats stats = Stats(router);
  EXPECT_EQ(stats.objectStore.directGets, 2u);
  EXPECT_EQ(stats.objectStore.cacheGets, 1u);
}

TEST_F(ObjectStoreRouterTest, EveryOtherOperationReachesTheDirectStore) {
  const ActorRef router = StartedRouter(CacheAt());
  const int probes = cache_.Stats().forwarded;
  EXPECT_EQ(On(router, &ObjectStore::GetType), ObjectStore::Type::S3);
  EXPECT_TRUE(On(router, &ObjectStore::BucketExists, bucket_, std::string()));
  EXPECT_EQ(On(router, &ObjectStore::HeadObject, bucket_, std::string("block")).size, kData.size());
  ListObjectsContext context;
  const std::vector<ObjectInfo> listed = On(router, &ObjectStore::ListObjects, bucket_, std::string(), &context);
  EXPECT_EQ(Keys(listed), std::vector<std::string>{"block"});
  On(router, &ObjectStore::DeleteObject, bucket_, std::string("block"));
  EXPECT_THROW(On(router, &ObjectStore::HeadObject, bucket_, std::string("block")), ObjectNotFoundException);
  const ObjectStoreConfig::ConnectionParams params = On(router, &ObjectStoreConfig::GetConnectionParams);
  EXPECT_NE(
      std::find(params.begin(), params.end(), std::make_pair(std::string("endpoint"), s3_test::Peer().Endpoint())),
      params.end());
  // Writes and listings never passed the cache.
  EXPECT_EQ(cache_.Stats().forwarded, probes);
}

TEST_F(ObjectStoreRouterTest, AReconfigurationAStoreRefusesFailsTheCall) {
  const ActorRef router = StartedRouter(CacheAt());
  ObjectStoreConfig::ConnectionParams params = s3_test::Params(s3_test::Peer().Endpoint());
  params.emplace_back("proxy", "http://[not a proxy");
  EXPECT_THROW(On(router, &ObjectStoreConfig::Reconfigure, params), InvalidArgumentException);
  // A good one passes, and the stores still work.
  On(router, &ObjectStoreConfig::Reconfigure, s3_test::Params(s3_test::Peer().Endpoint()));
  EXPECT_EQ(GetThrough(router, "block", 0, 4).data, kData.substr(0, 4));
}

TEST_F(ObjectStoreRouterTest, EachCheckArmsTheNextOneAnIntervalLater) {
  const ActorRef router = StartedRouter(CacheAt());
  ASSERT_EQ(clock_->HeldCount(), 1u);
  EXPECT_EQ(clock_->NextDue(), std::chrono::milliseconds(kIntervalMs));
  DeliverHeldCheck(router);
  EXPECT_EQ(clock_->NextDue(), std::chrono::milliseconds(2 * kIntervalMs));
  CheckHealth(router);
  EXPECT_EQ(clock_->HeldCount(), 2u);
}

}  // namespace
}  // namespace router_test

namespace router_test {
namespace {

class RouterHttpTest : public ObjectStoreRouterTest {};

TEST_F(RouterHttpTest, UrlReadsGoThroughTheCacheAndAreCountedApart) {
  const ActorRef router = StartedRouter(CacheAt());
  const Read first = GetUrlThrough(router, UrlOf("block"), 4, 10);
  EXPECT_EQ(first.data, kData.substr(4, 10));
  EXPECT_TRUE(first.servedByCache);
  EXPECT_FALSE(first.cacheHit);
  const Read second = GetUrlThrough(router, UrlOf("block"), 4, 10);
  EXPECT_TRUE(second.servedByCache);
  EXPECT_TRUE(second.cacheHit);
  StoreGetStats expected;
  expected.cacheGets = 2;
  expected.cacheGetTotalBytes = 20;
  expected.cacheHits = 1;
  expected.cacheMisses = 1;
  const RouterStats stats = Stats(router);
  EXPECT_EQ(stats.httpStore, expected);
  EXPECT_EQ(stats.objectStore, StoreGetStats{});
  // Heads and sizes are asked of the URL itself.
  const int forwarded = cache_.Stats().forwarded;
  EXPECT_EQ(On(router, &HttpObjectStore::HeadObject, UrlOf("block")).size, kData.size());
  EXPECT_EQ(On(router, &HttpObjectStore::FetchHttpFileSize, UrlOf("block")).size, kData.size());
  EXPECT_EQ(cache_.Stats().forwarded, forwarded);
}

TEST_F(RouterHttpTest, AFailingCacheUrlReadIsServedDirectlyAndMarksTheCacheLost) {
  const ActorRef router = StartedRouter(CacheAt());
  LogCapture log(name_);
  cache_.Fail();
  const Read read = GetUrlThrough(router, UrlOf("block"), 0, 6);
  EXPECT_EQ(read.data, kData.substr(0, 6));
  EXPECT_FALSE(read.servedByCache);
  EXPECT_EQ(log.Count(static_cast<int>(LogLevel::kWarning), "Cache HTTP GetObject failed, falling back to direct: "),
            1)
      << log.Joined();
  // The cache path is lost for object reads too.
  EXPECT_FALSE(GetThrough(router, "block", 0, 6).servedByCache);
  const RouterStats stats = Stats(router);
  EXPECT_EQ(stats.httpStore.cacheGetFallbacks, 1u);
  EXPECT_EQ(stats.httpStore.directGets, 1u);
  EXPECT_EQ(stats.httpStore.directGetTotalBytes, 6u);
  EXPECT_EQ(stats.objectStore.cacheGetFallbacks, 0u);
  EXPECT_EQ(stats.objectStore.directGets, 1u);
  EXPECT_EQ(cache_.Stats().failed, 1);
  // A URL read that must come from the cache now fails.
  EXPECT_EQ(MessageOf<ObjectStoreInaccessibleException>([&] { GetUrlThrough(router, UrlOf("block"), 0, 4, true); }),
            "Object store is not accessible.");
}

TEST_F(RouterHttpTest, UrlReadsNeedNoObjectStore) {
  RemoteCachePeer gone(ORVIK_REMOTE_CACHE_PEER);
  const std::string endpoint = gone.Endpoint();
  gone.Stop();
  Put(MakeStore(), bucket_, "block", kData);
  const ActorRef router = MakeRouter(std::nullopt, endpoint);
  EXPECT_THROW(GetThrough(router, "block", 0, 4), ObjectStoreInaccessibleException);
  const Read read = GetUrlThrough(router, UrlOf("block"), 0, kData.size());
  EXPECT_EQ(read.data, kData);
  EXPECT_FALSE(read.servedByCache);
  EXPECT_EQ(Stats(router).httpStore.directGets, 1u);
}

}  // namespace
}  // namespace router_test

namespace router_test {
namespace {

TEST_F(RouterHttpTest, ACacheStoreThatRefusesTheNewConfigurationKeepsThePolicyAndTheHttpStoreUntold) {
  // The cache object store is an in-memory one, which has no remote cache
  // to switch and refuses the call; it holds no objects, so a read through
  // it falls back to the direct store.
  const ObjectStoreFactory s3 = S3Factory(s3_test::Peer().Endpoint());
  const ActorRef router = MakeRouterWith(CacheAt(), [s3](const Configuration& cache) -> ActorBuilder {
    if (cache) {
      return [] { return new MemObjectStore("memory"); };
    }
    return s3(cache);
  });
  Put(router, bucket_, "block", kData);
  AwaitFirstCheck(router);
  LogCapture log(name_);
  EXPECT_EQ(MessageOf<NotImplementedException>(
                [&] { On(router, &RemoteCacheControl::ChangedRemoteCacheConfiguration, Configuration()); }),
            "This operation is not implemented.");
  EXPECT_EQ(log.Count("Changed policy to:"), 0) << log.Joined();
  // Still preferring the cache: the object read tries it first.
  EXPECT_EQ(GetThrough(router, "block", 0, 4).data, kData.substr(0, 4));
  EXPECT_EQ(Stats(router).objectStore.cacheGetFallbacks, 1u);
  // The cache probe finds the in-memory store again, and the HTTP store of
  // the cache still reads through the cache peer.
  CheckHealth(router);
  const int forwarded = cache_.Stats().forwarded;
  EXPECT_TRUE(GetUrlThrough(router, UrlOf("block"), 0, 4).servedByCache);
  EXPECT_EQ(cache_.Stats().forwarded, forwarded + 1);
}

}  // namespace
}  // namespace router_test

namespace router_test {
namespace {

TEST_F(ObjectStoreRouterTest, AReadBeforeTheFirstCheckWaitsForItAndTakesTheRouteItFound) {
  Put(MakeStore(), bucket_, "block", kData);
  // The cache probe of the first check hangs in the peer until released.
  cache_.Hold();
  const ActorRef router = MakeRouter(CacheAt());
  while (cache_.Stats().waiting == 0) {
  }
  std::vector<char> memory(4);
  BasicMutableBuffer buffer(memory.data(), memory.size());
  bool servedByCache = false;
  GetObjectOptions options;
  options.servedByCache = &servedByCache;
  std::future<MemRange> read = MakeExternalCall(0, router, &ObjectStore::GetObject, bucket_, std::string("block"),
                                                &buffer, uint64_t{0}, options);
  // One round trip through the router's mailbox: the read has arrived.
  Stats(router);
  cache_.Release();
  const MemRange range = read.get();
  EXPECT_EQ(std::string(range.Data(), range.Size()), kData.substr(0, 4));
  EXPECT_TRUE(servedByCache);
  EXPECT_EQ(Stats(router).objectStore.cacheGets, 1u);
}

}  // namespace
}  // namespace router_test

namespace router_test {
namespace {

TEST_F(ObjectStoreRouterTest, ConnectionResetsReachTheCacheStoresOnlyWhileTheCacheIsPreferred) {
  const ActorRef router = StartedRouter(std::nullopt);
  const std::string name = name_;
  const auto resetsOf = [](const LogCapture& log) { return log.Count("Resetting S3 client connections"); };
  {
    LogCapture direct(name + ".Direct");
    LogCapture cache(name + ".Cache");
    On(router, &ObjectStoreConfig::ResetConnections);
    EXPECT_EQ(resetsOf(direct), 1) << direct.Joined();
    EXPECT_EQ(resetsOf(cache), 0) << cache.Joined();
  }
  On(router, &RemoteCacheControl::ChangedRemoteCacheConfiguration, CacheAt());
  {
    LogCapture direct(name + ".Direct");
    LogCapture cache(name + ".Cache");
    On(router, &ObjectStoreConfig::ResetConnections);
    EXPECT_EQ(resetsOf(direct), 1) << direct.Joined();
    EXPECT_EQ(resetsOf(cache), 1) << cache.Joined();
  }
  // The stores work on their fresh connections.
  EXPECT_EQ(GetThrough(router, "block", 0, 4).data, kData.substr(0, 4));
}

}  // namespace
}  // namespace router_test

namespace router_test {
namespace {

// A cache that ignores a read's range answers the object from its start:
// for a read at an offset those are other bytes, and the buffer, large
// enough for the whole object, would take them without complaint.
TEST_F(ObjectStoreRouterTest, TheWholeObjectFromACacheThatIgnoresTheRangeIsTakenOnlyWhereItIsTheRange) {
  struct Case {
    const char* name;
    uint64_t offset;
    size_t size;
    /// Whether the cache's whole object is the range asked for.
    bool fromCache;
  };
  const Case cases[] = {
      {"at an offset", 4, kData.size(), false},
      {"from the start, past the end", 0, kData.size() + 10, true},
      {"from the start, short of the end", 0, kData.size() - 10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ActorRef router = StartedRouter(CacheAt());
    cache_.IgnoreRange();
    const Read read = GetThrough(router, "block", c.offset, c.size);
    EXPECT_EQ(read.data, kData.substr(c.offset, c.size));
    EXPECT_EQ(read.servedByCache, c.fromCache);
    EXPECT_EQ(Stats(router).objectStore.cacheGetFallbacks, c.fromCache ? 0u : 1u);
    cache_.Forward();
  }
}

}  // namespace
}  // namespace router_test
