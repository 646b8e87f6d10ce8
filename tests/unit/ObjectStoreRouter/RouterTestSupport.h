// What the router's tests share: routers over real S3 stores against the S3
// server of the tests, their cache stores pointed at the remote cache peer
// (a caching proxy in front of that server), and delayed health checks held
// on a manual clock until the test delivers them.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Common/Buffers/MutableBuffer.h"
#include "FileSystemSettings.h"
#include "ManualClock.h"
#include "ObjectStore/HttpStore/HttpStore.h"
#include "ObjectStore/MemObjectStore/MemObjectStore.h"
#include "ObjectStore/ObjectStoreRouter/ObjectStoreRouter.h"
#include "RemoteCachePeer.h"
#include "unit/S3Store/S3StoreTestSupport.h"

namespace router_test {

using Configuration = std::optional<RemoteCacheConfiguration>;

/// One read through a stage and what it reported.
struct Read {
  std::string data;
  bool servedByCache = false;
  bool cacheHit = false;
};

class RouterFixture : public s3_test::S3StoreFixture {
 protected:
  static constexpr uint64_t kIntervalMs = 500;

  void SetUp() override {
    S3StoreFixture::SetUp();
    ASSERT_TRUE(cache_.Ready()) << "The remote cache peer did not start";
    bucket_ = NewBucket(MakeStore(), "router");
    settings_ = system_.CreateActorOf(system_.GetDispatcher(), "Settings", [] { return new FileSystemSettings(); });
  }

  /// The location of the cache peer, as the remote cache actor hands it out.
  Configuration CacheAt() const { return RemoteCacheConfiguration{cache_.Endpoint(), false}; }

  /// A router named `name` (its logger's name too) whose stores reach the S3
  /// server at `endpoint` directly or through the configured cache, and
  /// whose HTTP stores read URLs (over plain HTTP) the same two ways.
  ActorRef MakeRouter(const Configuration& configuration, const std::string& endpoint) {
    return MakeRouterWith(configuration, S3Factory(endpoint));
  }
  /// S3 stores against the server at `endpoint`.
  static ObjectStoreFactory S3Factory(const std::string& endpoint) {
    const ObjectStoreConnectionParams params = s3_test::Params(endpoint);
    return [params](const Configuration& cache) {
      return MakeS3StoreBuilder(ObjectStoreProviderConfig(params), {16, 16}, StorageClass::Standard, cache, false,
                                S3StoreTimings{});
    };
  }
  ActorRef MakeRouterWith(const Configuration& configuration, ObjectStoreFactory objects) {
    static int next = 0;
    name_ = "ObjectStore" + std::to_string(++next);
    HttpStoreFactory http = [settings = settings_](const Configuration& cache) -> ActorBuilder {
      HttpClientParams client;
      client.scheme = 0;
      return [client, cache, settings] { return new HttpStore({4, 4}, client, cache, settings); };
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
    return system_.CreateActorOf(system_.GetDispatcher(), name_, [=, bucket = bucket_] {
      return new ObjectStoreRouter(objects, http, configuration, bucket, "", kIntervalMs, held);
    });
  }
  ActorRef MakeRouter(const Configuration& configuration) {
    return MakeRouter(configuration, s3_test::Peer().Endpoint());
  }

  /// `size` bytes from `offset` on through `stage`.
  Read GetThrough(const ActorRef& stage, const std::string& key, uint64_t offset, size_t size,
                  bool cacheOnly = false) {
    std::vector<char> memory(size);
    BasicMutableBuffer buffer(memory.data(), memory.size());
    Read read;
    GetObjectOptions options;
    options.cacheOnly = cacheOnly;
    options.servedByCache = &read.servedByCache;
    options.cacheHit = &read.cacheHit;
    const MemRange range = On(stage, &ObjectStore::GetObject, bucket_, key, &buffer, offset, options);
    read.data.assign(range.Data(), range.Size());
    return read;
  }

  /// The URL of an object of the fixture's bucket on the S3 server, which
  /// serves reads that carry no signature.
  std::string UrlOf(const std::string& key) const {
    return "http://" + s3_test::Peer().Endpoint() + "/" + bucket_ + "/" + key;
  }

  /// `size` bytes from `offset` on of the URL through `stage`.
  Read GetUrlThrough(const ActorRef& stage, const std::string& url, uint64_t offset, size_t size,
                     bool cacheOnly = false) {
    std::vector<char> memory(size);
    BasicMutableBuffer buffer(memory.data(), memory.size());
    Read read;
    GetObjectOptions options;
    options.cacheOnly = cacheOnly;
    options.servedByCache = &read.servedByCache;
    options.cacheHit = &read.cacheHit;
    const MemRange range =
        On(stage, &HttpObjectStore::GetObject, url, std::optional<std::string>(), &buffer, offset, options);
    read.data.assign(range.Data(), range.Size());
    return read;
  }

  /// Runs the health check once and waits for it.
  static void CheckHealth(const ActorRef& router) { On(router, &HealthBase::CheckHealth); }
  static RouterStats Stats(const ActorRef& stage) { return On(stage, &RouterStatsProvider::GetRouterStats); }

  /// Returns once the check run at start has armed the next one, which it
  /// does when its probes have answered.
  void AwaitFirstCheck(const ActorRef& router) {
    while (clock_->HeldCount() == 0) {
      Stats(router);
    }
  }

  /// Delivers the next held health check and returns once it has armed the
  /// one after it (each question to the router is one round trip).
  void DeliverHeldCheck(const ActorRef& router) {
    ASSERT_EQ(clock_->HeldCount(), 1u);
    ASSERT_TRUE(clock_->DeliverNext());
    while (clock_->HeldCount() == 0) {
      Stats(router);
    }
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  RemoteCachePeer cache_{ORVIK_REMOTE_CACHE_PEER};
  std::string bucket_;
  std::string name_;
  ActorRef settings_;
};

}  // namespace router_test
