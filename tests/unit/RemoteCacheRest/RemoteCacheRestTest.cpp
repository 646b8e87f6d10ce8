// The remote cache end to end, as the kelsum client wires it: the location
// setting in a real configuration manager, the remote cache actor that holds
// it, the object-store scheduler subscribed to it, the router below the
// scheduler with S3 stores against the S3 server of the tests (the cache
// stores through the remote cache peer, a caching proxy in front of that
// server), and the REST handler "trevane" on the local REST service, asked
// over HTTP. The file-system facade, which lives higher up, is played by an
// object that records what it is asked.
#include "ObjectStore/RemoteCache/Rest/RemoteCacheRest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>
#include <Poco/URI.h>

#include "Actors/ActorEventHandler.h"
#include "Common/Buffers/MutableBuffer.h"
#include "Common/ThreadAnnotations.h"
#include "ConfigManagerTestSupport.h"
#include "LogCapture.h"
#include "ManualClock.h"
#include "ObjectStore/HttpStore/HttpStore.h"
#include "ObjectStore/ObjectStoreRouter/ObjectStoreRouter.h"
#include "ObjectStore/ObjectStoreScheduler/ObjectSchedulerSettings.h"
#include "ObjectStore/ObjectStoreScheduler/ObjectStoreScheduler.h"
#include "ObjectStore/RemoteCache/RemoteCacheActor.h"
#include "ObjectStore/RemoteCache/RemoteCacheSettings.h"
#include "RemoteCachePeer.h"
#include "FileSystemRefusals.h"
#include "RestCall.h"
#include "Rest/RestfulService.h"
#include "unit/S3Store/S3StoreTestSupport.h"

namespace {

using Configuration = std::optional<RemoteCacheConfiguration>;
using Parameters = RestCallTest::QueryParameters;
using Reply = RestCallTest::Reply;

/// The facade's pre-hydration side: the roots it is given, and the paths
/// it was asked to pre-hydrate.
class Facade : public FileSystemRefusals, public FileSystemExtendedRefusals {
 public:
  PreHydrationOutcome PreHydrate(const boost::filesystem::path& path) override {
    ThreadMutexLock lock(mutex_);
    started_.push_back(path.string());
    return {FileId(9, 2)};
  }
  std::vector<PreHydrationEntryInfo> GetPreHydrationRoots() override {
    ThreadMutexLock lock(mutex_);
    return roots_;
  }
  void SetRoots(std::vector<PreHydrationEntryInfo> roots) {
    ThreadMutexLock lock(mutex_);
    roots_ = std::move(roots);
  }
  std::vector<std::string> Started() {
    ThreadMutexLock lock(mutex_);
    return started_;
  }

 private:
  ThreadMutex mutex_;
  std::vector<PreHydrationEntryInfo> roots_ GUARDED_BY(mutex_);
  std::vector<std::string> started_ GUARDED_BY(mutex_);
};

class RemoteCacheRestTest : public config_test::ManagerFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(s3_test::Peer().Ready()) << "The S3 server did not start: run ./dev deps";
    ASSERT_TRUE(cache_.Ready()) << "The remote cache peer did not start";
    ManagerSetup setup;
    setup.definitions = Config::GetRemoteCacheSettings();
    for (const Config::SettingDefinition& definition : Config::GetClientObjectStoreSettings()) {
      setup.definitions.push_back(definition);
    }
    // The file system's switch of reads by URL, which the HTTP stores follow.
    setup.definitions.push_back(
        config_test::Definition("FileSystem", "ExternalFilesEnabled", TupleElement(uint32_t{1}),
                                Config::SettingDefinition::Encryption::None, config_test::kBoth));
    setup.options.userCrypto = std::make_shared<config_test::TestUserCrypto>();
    MakeManager(setup);
  }
  ~RemoteCacheRestTest() override { service_.Stop(); }

  /// The client's bring-up: the remote cache actor, the object store built
  /// with the configuration it answers, the scheduler subscribed to its
  /// changes, and the routes.
  void BringUp(bool userIsAdmin) {
    remoteCache_ = system_.CreateActorOf(system_.GetDispatcher(), kRemoteCacheActorName, [this, userIsAdmin] {
      return new RemoteCacheActor(manager_, userIsAdmin);
    });
    const Configuration configuration = CallExternal(0, remoteCache_, &RemoteCacheBase::GetConfiguration);
    const ObjectStoreConnectionParams params = s3_test::Params(s3_test::Peer().Endpoint());
    ObjectStoreFactory objects = [params](const Configuration& cache) {
      return MakeS3StoreBuilder(ObjectStoreProviderConfig(params), {16, 16}, StorageClass::Standard, cache, false,
                                S3StoreTimings{});
    };
    ObjectStoreRouter::DelayedSend held = [clock = clock_.get()](int64_t delayMs, const ActorRef& self,
                                                                 std::unique_ptr<Message> call) {
      auto message = std::make_shared<std::unique_ptr<Message>>(std::move(call));
      clock->Hold(std::chrono::milliseconds(delayMs), [router = ActorRefWeak(self), message] {
        if (const ActorRef live = router.lock()) {
          live->Tell(std::move(*message), nullptr);
        }
      });
    };
    HttpStoreFactory http = [manager = manager_](const Configuration& cache) -> ActorBuilder {
      HttpClientParams client;
      client.scheme = 0;
      return [client, cache, manager] { return new HttpStore({4, 4}, client, cache, manager); };
    };
    bucket_ = s3_test::UniqueBucket("trevane");
    router_ = system_.CreateActorOf(system_.GetDispatcher(), "ObjectStore", [=, bucket = bucket_] {
      return new ObjectStoreRouter(objects, http, configuration, bucket, "", 500, held);
    });
    scheduler_ = system_.CreateActorOf(system_.GetDispatcher(), "ObjectScheduler", [this, bucket = bucket_] {
      return new ObjectStoreScheduler(bucket, "", router_, manager_, nullptr,
                                      std::make_shared<ObjectStore::RetryOnlyRetriableErrors>(), 3600000, false,
                                      4096);
    });
    CallExternal(0, remoteCache_, &RemoteCacheConfigObservableBase::Subscribe, SchedulerHandler());
    CallExternal(0, router_, &ObjectStore::CreateBucket, bucket_, std::string());
    CallExternal(0, router_, &ObjectStore::PutObject, bucket_, std::string("block"),
                 MemRange(kData.data(), kData.size()), ObjectStoreRetryStrategy::RetryWithTimeout);
    AwaitCheck();
    service_.RegisterHandler("v1/trevane",
                             std::make_shared<RemoteCacheRest>(remoteCache_, scheduler_, &facade_, &facade_));
    service_.Start();
  }

  RemoteCacheConfigObservableBase::ConfigurationHandler SchedulerHandler() const {
    return std::make_shared<ActorEventHandler<RemoteCacheControl, const Configuration&>>(
        scheduler_, &RemoteCacheControl::ChangedRemoteCacheConfiguration);
  }

  /// Returns once the router's latest health check has armed the next one.
  void AwaitCheck() {
    while (clock_->HeldCount() == 0) {
      CallExternal(0, router_, &RouterStatsProvider::GetRouterStats);
    }
  }
  void DeliverCheck() {
    ASSERT_EQ(clock_->HeldCount(), 1u);
    clock_->DeliverNext();
    AwaitCheck();
  }

  void SetLocation(const std::string& location) { SetLocal({Config::Setting("Trevane.Location", location)}); }

  /// One read of the block through the scheduler; whether the cache served it.
  bool ReadServedByCache() {
    std::vector<char> memory(kData.size());
    BasicMutableBuffer buffer(memory.data(), memory.size());
    bool servedByCache = false;
    GetObjectOptions options;
    options.servedByCache = &servedByCache;
    const MemRange range = CallExternal(0, scheduler_, &ObjectStore::GetObject, bucket_, std::string("block"),
                                        &buffer, uint64_t{0}, options);
    EXPECT_EQ(std::string(range.Data(), range.Size()), kData);
    return servedByCache;
  }

  /// One read of the block by its URL through the scheduler; whether the
  /// cache served it.
  bool UrlReadServedByCache() {
    std::vector<char> memory(kData.size());
    BasicMutableBuffer buffer(memory.data(), memory.size());
    bool servedByCache = false;
    GetObjectOptions options;
    options.servedByCache = &servedByCache;
    const std::string url = "http://" + s3_test::Peer().Endpoint() + "/" + bucket_ + "/block";
    const MemRange range = CallExternal(0, scheduler_, &HttpObjectStore::GetObject, url,
                                        std::optional<std::string>(), &buffer, uint64_t{0}, options);
    EXPECT_EQ(std::string(range.Data(), range.Size()), kData);
    return servedByCache;
  }

  Reply Send(const std::string& method, const std::string& route, const Parameters& parameters = {}) {
    return RestCallTest::Call(service_.GetPort(), method, "/v1/trevane/" + route, parameters);
  }
  static Poco::JSON::Object::Ptr Object(const std::string& body) {
    return Poco::JSON::Parser().parse(body).extract<Poco::JSON::Object::Ptr>();
  }
  /// The seven counters of one block of GET "stats", in the order written.
  static std::vector<std::pair<std::string, uint64_t>> Block(const Poco::JSON::Object::Ptr& stats,
                                                             const std::string& name) {
    const Poco::JSON::Object::Ptr block = stats->getObject(name);
    std::vector<std::pair<std::string, uint64_t>> counters;
    for (const char* key : {"cacheGetFallbacks", "cacheGetTotalBytes", "cacheGets", "cacheHits", "cacheMisses",
                            "directGetTotalBytes", "directGets"}) {
      counters.emplace_back(key, block->getValue<uint64_t>(key));
    }
    EXPECT_EQ(block->size(), 7u);
    return counters;
  }
  static std::vector<std::pair<std::string, uint64_t>> Counters(uint64_t fallbacks, uint64_t cacheBytes,
                                                                uint64_t cacheGets, uint64_t hits, uint64_t misses,
                                                                uint64_t directBytes, uint64_t directGets) {
    return {{"cacheGetFallbacks", fallbacks}, {"cacheGetTotalBytes", cacheBytes},
            {"cacheGets", cacheGets},         {"cacheHits", hits},
            {"cacheMisses", misses},          {"directGetTotalBytes", directBytes},
            {"directGets", directGets}};
  }

  const std::string kData = "pre-hydrated bytes";
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  RemoteCachePeer cache_{ORVIK_REMOTE_CACHE_PEER};
  Facade facade_;
  RestfulService service_{"127.0.0.1", 0, "RemoteCacheRestTest"};
  std::string bucket_;
  ActorRef remoteCache_;
  ActorRef router_;
  ActorRef scheduler_;
};

TEST_F(RemoteCacheRestTest, StatsStartAtZeroInBothBlocksWithTheirKeysInOrder) {
  BringUp(true);
  const Reply reply = Send("GET", "stats");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Poco::JSON::Object::Ptr stats = Object(reply.body);
  EXPECT_EQ(stats->size(), 2u);
  EXPECT_EQ(Block(stats, "objectStore"), Counters(0, 0, 0, 0, 0, 0, 0));
  EXPECT_EQ(Block(stats, "httpStore"), Counters(0, 0, 0, 0, 0, 0, 0));
  EXPECT_LT(reply.body.find("\"httpStore\""), reply.body.find("\"objectStore\"")) << reply.body;
  EXPECT_LT(reply.body.find("\"cacheGetFallbacks\""), reply.body.find("\"directGets\"")) << reply.body;
  EXPECT_NE(reply.body.find("\n    \"httpStore\""), std::string::npos) << reply.body;
}

TEST_F(RemoteCacheRestTest, AChangedLocationSwitchesTheRouterAndTheStatsTellWhereReadsWent) {
  LogCapture log("ObjectStore");
  BringUp(true);
  EXPECT_FALSE(ReadServedByCache());
  // The setting reaches the router through the actor and the scheduler.
  SetLocation(cache_.Endpoint());
  ASSERT_TRUE(log.WaitFor("Changed policy to: PreferCache", std::chrono::seconds(60))) << log.Joined();
  DeliverCheck();
  EXPECT_TRUE(ReadServedByCache());
  EXPECT_TRUE(ReadServedByCache());
  EXPECT_TRUE(UrlReadServedByCache());
  cache_.Fail();
  EXPECT_FALSE(ReadServedByCache());
  EXPECT_FALSE(UrlReadServedByCache());
  const uint64_t size = kData.size();
  const Poco::JSON::Object::Ptr stats = Object(Send("GET", "stats").body);
  EXPECT_EQ(Block(stats, "objectStore"), Counters(1, 2 * size, 2, 1, 1, 2 * size, 2));
  // The URL names the same range of the same object, which the cache held
  // already: a hit. After the failed object read the cache path is lost, so
  // the second URL read went straight to the server.
  EXPECT_EQ(Block(stats, "httpStore"), Counters(0, size, 1, 1, 0, size, 1));
  SetLocation("");
  ASSERT_TRUE(log.WaitFor("Changed policy to: DirectOnly", std::chrono::seconds(60))) << log.Joined();
}

TEST_F(RemoteCacheRestTest, PreHydrationsAreListedForAnAdministratorOfAConfiguredCache) {
  BringUp(true);
  SetLocation(cache_.Endpoint());
  Reply reply = Send("GET", "pre-hydrations");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(Object(reply.body)->getArray("preHydrations")->size(), 0u);
  facade_.SetRoots({{FileId(7, 3), PreHydrationState::Completed, "/data/a"},
                    {FileId(8, 3), PreHydrationState::InProgress, "/data/b"},
                    {FileId(1, 1), PreHydrationState::Failed, "/c"}});
  reply = Send("GET", "pre-hydrations");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Poco::JSON::Array::Ptr list = Object(reply.body)->getArray("preHydrations");
  ASSERT_EQ(list->size(), 3u);
  const std::vector<std::vector<std::string>> expected = {{Version(3, 7).ToString(), "/data/a", "Completed"},
                                                          {Version(3, 8).ToString(), "/data/b", "InProgress"},
                                                          {Version(1, 1).ToString(), "/c", "Failed"}};
  for (size_t i = 0; i < expected.size(); ++i) {
    const Poco::JSON::Object::Ptr entry = list->getObject(static_cast<unsigned>(i));
    EXPECT_EQ((std::vector<std::string>{entry->getValue<std::string>("id"), entry->getValue<std::string>("path"),
                                        entry->getValue<std::string>("state")}),
              expected[i]);
  }
  EXPECT_LT(reply.body.find("\"id\""), reply.body.find("\"path\""));
  EXPECT_LT(reply.body.find("\"path\""), reply.body.find("\"state\""));
}

TEST_F(RemoteCacheRestTest, APreHydrationStartsWithTheFirstPathParameterInAnyCase) {
  BringUp(true);
  SetLocation(cache_.Endpoint());
  Reply reply = Send("POST", "pre-hydrations", {{"path", "/data/first"}, {"path", "/data/second"}});
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, "");
  reply = Send("POST", "pre-hydrations", {{"PATH", "/data/capital"}});
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(facade_.Started(), (std::vector<std::string>{"/data/first", "/data/capital"}));
}

TEST_F(RemoteCacheRestTest, PreHydrationsAreRefusedWithoutALocationOrAnAdministrator) {
  BringUp(false);
  const struct {
    const char* method;
    Parameters parameters;
    const char* message;
  } kCases[] = {{"GET", {}, "Trevane is not enabled and/or configured."},
                {"POST", {{"path", "/data"}}, "Trevane is not enabled and/or configured."},
                {"POST", {}, "Missing required parameter: path"}};
  for (const bool configured : {false, true}) {
    if (configured) {
      // A location, but no administrator.
      SetLocation(cache_.Endpoint());
    }
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(c.method) + (configured ? " configured" : " unconfigured"));
      const Reply reply = Send(c.method, "pre-hydrations", c.parameters);
      EXPECT_EQ(reply.status, 400);
      EXPECT_NE(reply.body.find(c.message), std::string::npos) << reply.body;
    }
  }
  EXPECT_TRUE(facade_.Started().empty());
  // Promoted, the same user may.
  CallExternal(0, remoteCache_, &Auth::UserStateObserver::OnAdminStatusChanged, true);
  EXPECT_EQ(Send("POST", "pre-hydrations", {{"path", "/data"}}).status, 200);
  EXPECT_EQ(facade_.Started(), std::vector<std::string>{"/data"});
}

TEST_F(RemoteCacheRestTest, OtherPathsAndVerbsAreNotServed) {
  BringUp(true);
  const struct {
    const char* method;
    const char* path;
  } kCases[] = {{"GET", "stats/"},        {"GET", "Stats"}, {"GET", "other"},
                {"POST", "stats"},        {"PUT", "stats"}, {"DELETE", "pre-hydrations"},
                {"PUT", "pre-hydrations"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const Reply reply = Send(c.method, c.path);
    EXPECT_EQ(reply.status, 405);
    EXPECT_NE(reply.body.find("This operation is not implemented."), std::string::npos) << reply.body;
  }
}

}  // namespace
